// Exchange Web Services: one CreateItem call that carries the MIME text and asks the server to send it.
#include "com/error.h"
#include "delivery/http/http_mail_client.h"
#include "delivery/http/xml_reader.h"
#include "foundation/base64.h"
#include "foundation/format.h"
#include "foundation/text.h"

namespace {

constexpr std::string_view kSoapNamespace = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kTypesNamespace = "http://schemas.microsoft.com/exchange/services/2006/types";
constexpr std::string_view kMessagesNamespace = "http://schemas.microsoft.com/exchange/services/2006/messages";

void AppendEwsSoapHeader(std::string& request, std::string_view user) {
  request += "<s:Header><t:RequestServerVersion Version=\"Exchange2007_SP1\"/>";
  if (!user.empty()) {
    request += "<t:ExchangeImpersonation><t:ConnectingSID><t:PrincipalName>" + XmlEscape(user)
               + "</t:PrincipalName></t:ConnectingSID></t:ExchangeImpersonation>";
  }
  request += "</s:Header>";
}

void AppendEwsCreateItem(std::string& request, std::string_view message, std::string_view user, bool saveCopy) {
  request += "<CreateItem MessageDisposition=\"";
  request += saveCopy ? "SendAndSaveCopy" : "SendOnly";
  request.append("\" xmlns=\"").append(kMessagesNamespace).append("\" >");
  if (saveCopy) {
    request += "<SavedItemFolderId><t:DistinguishedFolderId Id=\"sentitems\">";
    if (!user.empty()) request += "<t:Mailbox><t:EmailAddress>" + XmlEscape(user) + "</t:EmailAddress></t:Mailbox>";
    request += "</t:DistinguishedFolderId></SavedItemFolderId>";
  }
  request += "<Items><t:Message><t:MimeContent CharacterSet=\"utf-8\" >";
  AppendBase64(request, message, LineWrap::Mime());
  request += "</t:MimeContent></t:Message></Items></CreateItem>";
}

}  // namespace

std::string BuildEwsCreateItemRequest(std::string_view message, std::string_view user, bool saveCopy) {
  const std::string_view trimmedUser = Trimmed(user, " \t<>");
  std::string request = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  request.append("<s:Envelope xmlns:s=\"").append(kSoapNamespace);
  request.append("\" xmlns:t=\"").append(kTypesNamespace).append("\">");
  AppendEwsSoapHeader(request, trimmedUser);
  request += "<s:Body>";
  AppendEwsCreateItem(request, message, trimmedUser, saveCopy);
  request += "</s:Body></s:Envelope>";
  return request;
}

// Only a "NoError" code says that the server took the message. An answer without one, a login page say, is no
// success: the message may have gone nowhere.
bool CHttpMailClient::CheckEwsResponse(std::string_view response) {
  try {
    const XmlAnswer answer(response);
    const auto code = answer.Text(
        {"Envelope", "Body", "CreateItemResponse", "ResponseMessages", "CreateItemResponseMessage", "ResponseCode"});
    if (!code) {
      errorText_ = "SERVER_ERROR: The server's answer holds no response code.";
      session_.WriteLog(errorText_ + "\r\n");
      return false;
    }
    const std::string_view trimmed = Trimmed(*code, " \r\n\t");
    if (EqualsNoCase(trimmed, "NoError")) return true;
    errorText_ = trimmed;
    const auto text = answer.Text(
        {"Envelope", "Body", "CreateItemResponse", "ResponseMessages", "CreateItemResponseMessage", "MessageText"});
    if (text) errorText_ = "SERVER_ERROR: " + std::string(trimmed) + " " + *text;
    session_.WriteLog(errorText_ + "\r\n");
    return false;
  } catch (const XmlUnavailable& error) {
    errorText_ = error.what();
  } catch (const ComError& error) {
    ComFailure(error.what(), "Unknown exception (failed to parse response).");
  }
  return false;
}
