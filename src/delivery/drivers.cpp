// The entry points through which a Mail object sends its message over a session: each runs the steps in order and
// names the step that failed.
#include "com/error.h"
#include "delivery/session.h"

#include <stdexcept>

#include "delivery/http/http_mail_client.h"
#include "foundation/text.h"
#include "message/message.h"

namespace {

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
  return GenerateContent([&] { text = message.BuildMessage(false, false); });
}

bool CSmtp::GenerateMessageContent(CSmtpMessage& message, TextPieces& text) {
  return GenerateContent([&] { text = message.BuildMessagePieces(false, false); });
}

bool CSmtp::GenerateContent(const std::function<void()>& build) {
  try {
    build();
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
  TextPieces text;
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
  mailParameters_.clear();
  WriteLogHeader();

  if (Protocol != static_cast<uint32_t>(DeliveryProtocol::Smtp)) return SendMessageViaHttpApi(message);
  // An address that would break its command is refused before any server is troubled with it, and so is a message
  // that no one would receive.
  if (!EnvelopeIsSafe(message) || !HasEnvelopeRecipients(message)) return false;
  // Built for a server that takes 8-bit text (RFC 6152) and UTF-8 headers (RFC 6531) before connecting, so that the
  // greeting can ask for what the content needs; built again in the forms that the server takes when it lacks what
  // that build used. The road is only this delivery's: the message goes on building for roads not known yet. The
  // text holds the parts' encoded content as views of the parts, and the DATA stream sends it from there.
  TextPieces text;
  const auto build = [&](DeliveryRoad road) {
    SetResult(ResultCode::Data, ErrorPrefix::Data);
    message.deliveryRoad = road;
    const bool built = GenerateMessageContent(message, text);
    message.deliveryRoad.reset();
    if (built) SetResult(ResultCode::Success, {});
    return built;
  };
  if (!build({.eightBitMime = true, .smtpUtf8 = true})) return false;
  needsExtensions_ = !IsAscii(text) || !EnvelopeIsAscii(message);
  if (connect && !OpenConnection(message)) return false;
  const auto deliver = [&] {
    const DeliveryRoad road{.eightBitMime = HasCapability("8BITMIME"), .smtpUtf8 = HasCapability("SMTPUTF8")};
    const EightBitContent eightBit = FindEightBit(text);
    if (((eightBit.body && !road.eightBitMime) || (eightBit.header && !road.smtpUtf8)) && !build(road)) return false;
    if (!ChooseEnvelopeParameters(message, text)) {
      QuitKeepingFailure();
      return false;
    }
    return SendEnvelopeFromMessage(message)
           && SendData(text, (message.SpecialFlags & SpecialFlag::NoReceivedLine) == 0);
  };
  if (deliver()) return true;
  // A kept connection that has gone while it waited, or that refused the RSET left owing from the last message,
  // fails before this message began on it: the message goes on a new connection.
  if (connect || !MessageNeverBegan() || IsTerminated()) return false;
  Close();
  return OpenConnection(message) && deliver();
}

bool CSmtp::SendMessageViaHttpApi(CSmtpMessage& message) {
  std::string text;
  return GenerateMessageContent(message, text) && SendContentViaHttpApi(text);
}

bool CSmtp::SendContentViaHttpApi(std::string_view text) {
  CHttpMailClient client(*this);
  if (client.Send(text, abortWord_)) return true;
  TakeHttpFailure(client);
  return false;
}

void CSmtp::TakeHttpFailure(const CHttpMailClient& client) {
  const ResultCode code = client.GetErrorCategory();
  SetResult(code, HttpErrorPrefix(code));
  errorText_ = client.GetErrorText();
  if (client.IsTerminated()) terminated_ = true;
}

bool CSmtp::SaveAsDraft(CSmtpMessage& message) {
  terminated_ = false;
  SetResult(ResultCode::Success, {});
  std::string text;
  if (!GenerateMessageContent(message, text)) return false;
  CHttpMailClient client(*this);
  if (client.SaveAsDraft(text, abortWord_)) return true;
  TakeHttpFailure(client);
  errorPrefix_ = "Error with MsGraph Api; ";
  return false;
}

bool CSmtp::ValidateHttpApiSettings() {
  const auto protocol = static_cast<DeliveryProtocol>(Protocol);
  if (protocol == DeliveryProtocol::Smtp) return true;
  const bool credentials = !UserName.empty() && !Password.empty();
  std::string_view failure;
  if (ServerAddr.empty())
    failure = "Server address for Exchange Web Service or Web Dav is required!";
  else if (protocol == DeliveryProtocol::Ews && !credentials)
    failure = "UserName and Password for Exchange Web Service is required!";
  else if (protocol == DeliveryProtocol::GmailApi && !credentials)
    failure = "UserName and Password for GmailApi is required!";
  else if (protocol == DeliveryProtocol::MsGraph && !credentials)
    failure = "UserName and Password for MsGraph is required!";
  else if (UserName.empty())
    failure = "UserName for Exchange WebDAV is required!";
  if (failure.empty()) return true;
  errorText_ = failure;
  return false;
}

namespace {

// The queue service's numbering of the authentication mechanisms, by AuthType.
int32_t QueueAuthType(int32_t authType) {
  constexpr int32_t kByAuthType[] = {1, 4, 3, 2, 5, 6};
  return authType >= 0 && authType < 6 ? kByAuthType[authType] : 0;
}

}  // namespace

std::string CSmtp::BuildDeliveryServerHeader(std::string_view envelopeSender) const {
  if (ServerAddr.empty()) return {};
  const std::string port = std::to_string(ServerPort);
  const std::string connectType = std::to_string(ConnectType);
  const std::string authType = std::to_string(QueueAuthType(AuthType));
  const std::string socksPort = std::to_string(SocksProxyPort);
  const std::string proxyProtocol = std::to_string(ProxyProtocol);
  const std::string protocol = std::to_string(Protocol);
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"host", EqualsNoCase(ServerAddr, "smarthost") ? std::string_view() : std::string_view(ServerAddr)},
      {"port", port},
      {"user", UserName},
      {"password", Password},
      {"mailfrom", envelopeSender},
      {"helodomain", ComputerName},
      {"ehlo", "0"},
      {"connecttype", connectType},
      {"authType", authType},
      {"socksProxyServer", SocksProxyServer},
      {"socksProxyPort", socksPort},
      {"socksProxyUser", SocksProxyUser},
      {"socksProxyPassword", SocksProxyPassword},
      {"proxyProtocol", proxyProtocol},
      {"protocol", protocol},
      {"alias", Alias},
      {"drafts", Drafts},
  };
  std::string header = "X-Delivery-Server:;";
  for (size_t i = 0; i < std::size(pairs); ++i) {
    const auto& [key, value] = pairs[i];
    // The service reads each value up to its closing quote and each pair up to its line end; a value that held
    // either would be read as something else than it is.
    if (value.find_first_of("\"\r\n") != std::string_view::npos)
      throw std::invalid_argument("The value of " + std::string(key) + " may not contain a quote or a line break.");
    header.append(key).append("=\"").append(value).append("\"");
    header += i + 1 < std::size(pairs) ? ";\r\n\t" : ";\r\n";
  }
  return header;
}

bool CSmtp::TestRecipients(CSmtpMessage& message) {
  terminated_ = false;
  SetResult(ResultCode::Success, {});
  mailParameters_.clear();
  if (!EnvelopeIsSafe(message) || !HasEnvelopeRecipients(message)) return false;
  needsExtensions_ = !EnvelopeIsAscii(message);
  return OpenConnection(message) && ChooseEnvelopeParameters(message, {}) && TestRecipientsFromMessage(message);
}
