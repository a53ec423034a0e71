// The entry points through which a Mail object sends its message over a session: each runs the steps in order and
// names the step that failed.
#include "com/error.h"
#include "delivery/session.h"
#include "message/message.h"

namespace {

// The roads through an HTTP mail service come with their own layer.
constexpr std::string_view kHttpUnavailable = "This delivery protocol is not available in this build of the component.";

ResultCode HttpResultCode(uint32_t protocol) {
  switch (static_cast<DeliveryProtocol>(protocol)) {
    case DeliveryProtocol::Ews: return ResultCode::ExchangeWebServices;
    case DeliveryProtocol::WebDav: return ResultCode::ExchangeWebDav;
    case DeliveryProtocol::GmailApi: return ResultCode::GmailApi;
    default: return ResultCode::MsGraph;
  }
}

std::string_view HttpErrorPrefix(ResultCode code) {
  switch (code) {
    case ResultCode::ExchangeWebServices: return "Error with Exchange EWS; ";
    case ResultCode::ExchangeWebDav: return "Error with Exchange WebDAV; ";
    case ResultCode::GmailApi: return "Error with Gmail Api; ";
    default: return "Error with MsGraph Api; ";
  }
}

}  // namespace

bool CSmtp::GenerateMessageContent(CSmtpMessage& message, std::string& text) {
  try {
    text = message.BuildMessage(false, false);
    return true;
  } catch (const ComError& error) {
    resultCode_ = ResultCode::Data;
    const std::string_view description = error.what();
    errorText_ = "Failed to generate message content; ";
    errorText_ += description.empty() ? std::string_view("Unknown error") : description;
  } catch (...) {
    resultCode_ = ResultCode::Data;
    SetSystemError(ERROR_OUTOFMEMORY, "Failed to generate message content");
  }
  return false;
}

bool CSmtp::SendDataFromMessage(CSmtpMessage& message) {
  std::string text;
  if (!GenerateMessageContent(message, text)) return false;
  return SendData(text, (message.SpecialFlags & SpecialFlag::NoReceivedLine) == 0);
}

bool CSmtp::OpenConnection(const CSmtpMessage& message) {
  if (ServerAddr.empty() && !ResolveMxForMessage(message)) {
    SetResult(ResultCode::DnsLookup, ErrorPrefix::DnsLookup);
    return false;
  }
  if (!ConnectServerList()) {
    SetResult(ResultCode::Connection, ErrorPrefix::Connection);
    return false;
  }
  FireConnected();
  if (!Authenticate()) {
    SetResult(ResultCode::Authentication, ErrorPrefix::Authentication);
    return false;
  }
  return true;
}

bool CSmtp::SendMessage(CSmtpMessage& message, bool connect) {
  terminated_ = false;
  SetResult(ResultCode::Success, {});
  WriteLogHeader();

  if (Protocol != static_cast<uint32_t>(DeliveryProtocol::Smtp)) return SendThroughHttpService();
  if (connect && !OpenConnection(message)) return false;
  return SendEnvelopeFromMessage(message) && SendDataFromMessage(message);
}

bool CSmtp::SendThroughHttpService() {
  const ResultCode code = HttpResultCode(Protocol);
  SetResult(code, HttpErrorPrefix(code));
  errorText_ = kHttpUnavailable;
  return false;
}

bool CSmtp::SaveAsDraft(CSmtpMessage& message) {
  terminated_ = false;
  SetResult(ResultCode::Success, {});
  std::string text;
  if (!GenerateMessageContent(message, text)) return false;
  return SendThroughHttpService();
}

bool CSmtp::TestRecipients(CSmtpMessage& message) {
  terminated_ = false;
  SetResult(ResultCode::Success, {});
  return OpenConnection(message) && TestRecipientsFromMessage(message);
}
