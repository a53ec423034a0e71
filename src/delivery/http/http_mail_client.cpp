// The frame of the HTTP mail client: dispatch by protocol, the URLs of the services, opening and sending a request,
// the wait with its abort checks, the status check, the events, and the Gmail API, which is one POST of the message.
#include "delivery/http/http_mail_client.h"

#include <algorithm>
#include <functional>

#include "foundation/base64.h"
#include "foundation/code_page.h"
#include "foundation/format.h"
#include "foundation/json.h"
#include "foundation/text.h"

namespace {

constexpr std::string_view kGmailHost = "https://gmail.googleapis.com";
constexpr std::string_view kGraphHost = "https://graph.microsoft.com";
constexpr std::string_view kGmailSendPath = "/upload/gmail/v1/users/me/messages/send?uploadType=media";
constexpr std::string_view kEwsPath = "/ews/exchange.asmx";
// How long one wait for the answer lasts before the abort word is looked at again.
constexpr uint32_t kWaitStep = 250;
constexpr size_t kGraphThreshold = 0x200000;
constexpr uint32_t kKeepLargeOnSendMail = 0x4000;
constexpr int32_t kAuthBearer = 5;
constexpr std::string_view kSuccessText = "The email has been submitted to server successfully, task completed.";

std::wstring Wide(std::string_view text) { return MultiByteToWString(text, CP_ACP); }
std::string Narrow(std::wstring_view text) { return WStringToMultiByte(text, CP_ACP); }

bool HasScheme(std::string_view url) { return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://"); }

}  // namespace

std::string EscapePathSegment(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || std::string_view("/?#%\\").find(c) != std::string_view::npos)
      escaped += FormatString("%%%02X", byte);
    else
      escaped += c;
  }
  return escaped;
}

// ---- Outcome

std::string CHttpMailClient::GetErrorText() const {
  if (terminated_) return "500 The task is terminated by user.";
  return errorText_.empty() ? "Unknown error" : errorText_;
}

ResultCode CHttpMailClient::GetErrorCategory() const {
  switch (static_cast<DeliveryProtocol>(session_.Protocol)) {
    case DeliveryProtocol::Ews: return ResultCode::ExchangeWebServices;
    case DeliveryProtocol::WebDav: return ResultCode::ExchangeWebDav;
    case DeliveryProtocol::GmailApi: return ResultCode::GmailApi;
    case DeliveryProtocol::MsGraph: return ResultCode::MsGraph;
    default: return ResultCode::Success;
  }
}

// ---- Dispatch

bool CHttpMailClient::Send(std::string_view message, const AbortSignal* abortWord) {
  request_.Abort();
  abortWord_ = abortWord;
  const auto protocol = static_cast<DeliveryProtocol>(session_.Protocol);
  if (protocol == DeliveryProtocol::WebDav) return WebDavSend(message);
  if (protocol == DeliveryProtocol::MsGraph && (session_.SpecialFlags & kKeepLargeOnSendMail) == 0
      && message.size() > kGraphThreshold) {
    eventsFired_ = false;
    return GraphSendLarge(message, false);
  }
  return Open(nullptr) && PostMessage(message);
}

bool CHttpMailClient::SaveAsDraft(std::string_view message, const AbortSignal* abortWord) {
  request_.Abort();
  abortWord_ = abortWord;
  if (static_cast<DeliveryProtocol>(session_.Protocol) != DeliveryProtocol::MsGraph) {
    errorText_ = "500 only Graph API supports this method!";
    session_.WriteLog(errorText_);
    return false;
  }
  if (message.size() > kGraphThreshold) {
    eventsFired_ = false;
    return GraphSendLarge(message, true);
  }
  return GraphSaveDraft(message);
}

// ---- URLs

namespace {

std::string WithScheme(std::string url, uint32_t connectType) {
  if (HasScheme(url)) return url;
  return (connectType != 0 ? "https://" : "http://") + url;
}

}  // namespace

std::string CHttpMailClient::GetEwsUrl() const {
  const std::string& server = session_.ServerAddr;
  return WithScheme(server.find('/') != std::string::npos ? server : server + std::string(kEwsPath),
                    session_.ConnectType);
}

std::string CHttpMailClient::GetWebDavMailboxUrl() const {
  const std::string& server = session_.ServerAddr;
  std::string url =
      WithScheme(server.find('/') != std::string::npos ? server : server + "/exchange/", session_.ConnectType);
  std::string_view mailbox = session_.Alias.empty() ? session_.UserName : session_.Alias;
  if (const size_t slash = mailbox.find('\\'); slash != std::string_view::npos) mailbox.remove_prefix(slash + 1);
  return url + EscapePathSegment(mailbox);
}

std::string CHttpMailClient::GetGmailSendUrl() const {
  const std::string& server = session_.ServerAddr;
  if (server.empty()) return std::string(kGmailHost) + std::string(kGmailSendPath);
  return WithScheme(server.find('/') != std::string::npos ? server : server + std::string(kGmailSendPath),
                    session_.ConnectType);
}

std::string CHttpMailClient::GetGraphSendMailUrl() const {
  const std::string& server = session_.ServerAddr;
  const std::string path = "/v1.0/users/" + EscapePathSegment(session_.UserName) + "/sendMail";
  if (server.empty()) return std::string(kGraphHost) + path;
  return WithScheme(server.find('/') != std::string::npos ? server : server + path, session_.ConnectType);
}

std::string CHttpMailClient::GetGraphUserUrl() const {
  const std::string& server = session_.ServerAddr;
  const std::string path = "/v1.0/users/" + EscapePathSegment(session_.UserName) + "/";
  if (server.empty()) return std::string(kGraphHost) + path;
  return WithScheme(server.find('/') != std::string::npos ? server : server + path, session_.ConnectType);
}

std::string CHttpMailClient::GetDefaultUrl() const {
  switch (static_cast<DeliveryProtocol>(session_.Protocol)) {
    case DeliveryProtocol::Ews: return GetEwsUrl();
    case DeliveryProtocol::WebDav: return GetWebDavMailboxUrl();
    case DeliveryProtocol::GmailApi: return GetGmailSendUrl();
    case DeliveryProtocol::MsGraph: return GetGraphSendMailUrl();
    default: return {};
  }
}

// ---- Impersonation on Exchange Web Services

std::string CHttpMailClient::GetImpersonatedUser() {
  constexpr std::string_view kClaimTrim = "\" \t\r\n";
  std::string user = session_.EWSImpersonatedUser;
  if (EqualsNoCase(user, "null")) return {};
  if (user.empty() && session_.AuthType == kAuthBearer) {
    const std::string payload = DecodeJwtPayload(session_.Password);
    const std::string upn(Trimmed(FindJsonValue(payload, "upn"), kClaimTrim));
    const std::string uniqueName(Trimmed(FindJsonValue(payload, "unique_name"), kClaimTrim));
    if (!upn.empty())
      session_.WriteLog("Current upn in token is: " + upn + "\r\n");
    else if (!uniqueName.empty())
      session_.WriteLog("Current unique_name in token is: " + uniqueName + "\r\n");
    else
      user = session_.UserName;
  }
  return std::string(Trimmed(user, " \r\n\t<>\""));
}

// ---- Opening a request

bool CHttpMailClient::AbortRequested() {
  if (terminated_) return true;
  if (abortWord_ && abortWord_->IsRaised()) {
    session_.WriteLog(std::string(kTerminatedText) + "\r\n");
    terminated_ = true;
    return true;
  }
  return false;
}

void CHttpMailClient::ComFailure(std::string_view description, std::string_view fallback) {
  errorText_ = "500 ";
  errorText_ += description.empty() ? fallback : description;
  session_.WriteLog(errorText_ + "\r\n");
}

void CHttpMailClient::Prepare() {
  HttpRequest::Settings settings;
  settings.timeout = session_.Timeout;
  settings.ignoreCertificateErrors = session_.SSL_ignorecerterror != 0;
  constexpr uint32_t kHttpProxy = 2;
  if (!session_.SocksProxyServer.empty() && session_.ProxyProtocol == kHttpProxy) {
    settings.proxy = Wide(session_.SocksProxyServer + ":" + std::to_string(session_.SocksProxyPort));
    if (!session_.SocksProxyUser.empty() && !session_.SocksProxyPassword.empty()) {
      settings.proxyUser = Wide(session_.SocksProxyUser);
      settings.proxyPassword = Wide(session_.SocksProxyPassword);
    }
  }
  request_.Configure(std::move(settings));
}

bool CHttpMailClient::Open(const std::string* url, std::string_view method) {
  Prepare();
  return OpenWithCredentials(url ? *url : GetDefaultUrl(), method);
}

bool CHttpMailClient::OpenWithCredentials(const std::string& target, std::string_view method) {
  try {
    session_.LogCommand("Connecting " + target + " ...\r\n");
    if (session_.AuthType == kAuthBearer) {
      request_.Open(Wide(method), Wide(target));
      request_.SetHeader(L"Authorization", L"Bearer " + MultiByteToWString(session_.Password, CP_UTF8));
    } else {
      // The session keeps the password in UTF-8 and the user name in the ANSI code page.
      request_.Open(Wide(method), Wide(target), Wide(session_.UserName),
                    MultiByteToWString(session_.Password, CP_UTF8));
    }
    if (static_cast<DeliveryProtocol>(session_.Protocol) == DeliveryProtocol::Ews) {
      const std::string user = GetImpersonatedUser();
      if (!user.empty()) {
        request_.SetHeader(L"X-AnchorMailbox", Wide(user));
        session_.WriteLog("Current impersonated user is: " + user + "\r\n");
      }
    }
    return true;
  } catch (const HttpRequestError& error) {
    ComFailure(error.what());
  } catch (const std::bad_alloc&) {
    ComFailure("Not enough memory");
  }
  return false;
}

bool CHttpMailClient::OpenAnonymous(const std::string& url, std::string_view method) {
  Prepare();
  try {
    // A pre-authorised URL carries its authority in its query, which the log must not keep.
    session_.LogCommand("Connecting " + url.substr(0, url.find('?')) + " ...\r\n");
    request_.Open(Wide(method), Wide(url));
    return true;
  } catch (const HttpRequestError& error) {
    ComFailure(error.what());
  }
  return false;
}

bool CHttpMailClient::SetHeader(std::string_view name, std::string_view value) {
  try {
    request_.SetHeader(Wide(name), Wide(value));
    return true;
  } catch (const HttpRequestError& error) {
    ComFailure(error.what());
    return false;
  }
}

// ---- Sending and waiting

// The connection events wait until the server has been reached: a request that could not connect reports no
// connection.
bool CHttpMailClient::Exchange(std::string body, const std::function<void()>& onConnected) {
  if (AbortRequested()) return false;
  try {
    request_.Send(std::move(body));
    bool announced = !onConnected;
    const auto announce = [&] {
      if (announced || !(request_.Connected() || request_.Completed())) return;
      announced = true;
      onConnected();
    };
    while (request_.Wait(kWaitStep) == HttpRequest::Step::Running) {
      announce();
      if (AbortRequested()) {
        request_.Abort();
        return false;
      }
    }
    announce();
    return !AbortRequested();
  } catch (const HttpRequestError& error) {
    ComFailure(error.what());
  } catch (const std::bad_alloc&) {
    ComFailure("Not enough memory");
  }
  return false;
}

uint32_t CHttpMailClient::CheckStatus() {
  if (AbortRequested()) return 500;
  const uint32_t status = request_.Status();
  if (status >= 200 && status <= 299) return status;
  std::string statusText = Narrow(request_.StatusText());
  errorText_ = FormatString("%u %s;", status, statusText.empty() ? "Unkown error" : statusText.c_str());
  if (const std::string& body = request_.ResponseBody(); !body.empty()) {
    // An error page goes into the description and the log as far as a reader needs it, cut where no UTF-8
    // character is split.
    constexpr size_t kShown = 1024;
    size_t shown = std::min(body.size(), kShown);
    while (shown < body.size() && shown > 0 && (static_cast<unsigned char>(body[shown]) & 0xC0) == 0x80)
      --shown;
    errorText_ += " " + body.substr(0, shown);
    if (shown < body.size()) errorText_ += FormatString(" [%zu more bytes]", body.size() - shown);
  }
  session_.WriteLog(errorText_ + "\r\n");
  return status;
}

bool CHttpMailClient::PostMessage(std::string_view message) {
  std::string body;
  std::string_view contentType;
  switch (static_cast<DeliveryProtocol>(session_.Protocol)) {
    case DeliveryProtocol::Ews:
      body = BuildEwsCreateItemRequest(message, GetImpersonatedUser(), session_.SaveCopy != 0);
      contentType = "text/xml";
      break;
    case DeliveryProtocol::MsGraph:
      body = Base64Encode(message, LineWrap::Mime());
      contentType = "text/plain";
      break;
    default:
      body = message;
      contentType = "message/rfc822";
      break;
  }
  if (!SetHeader("Content-Type", contentType)) return false;
  if (AbortRequested()) return false;
  const uint64_t length = body.size();
  session_.LogCommand(
      FormatString("Posting data [size:%llu] to server ...\r\n", static_cast<unsigned long long>(length)));
  progressSent_ = 0;
  progressTotal_ = length;
  const auto connected = [&] {
    FireConnected();
    FireAuthenticated();
    FireSending(0, length);
  };
  if (!Exchange(std::move(body), connected)) return false;
  FireSending(length, length);
  const uint32_t status = CheckStatus();
  if (status < 200 || status > 299) return false;
  return HandleSuccess(request_.ResponseBody());
}

bool CHttpMailClient::HandleSuccess(std::string_view response) {
  session_.LogServerLine(std::string(response) + "\r\n");
  if (static_cast<DeliveryProtocol>(session_.Protocol) == DeliveryProtocol::Ews) return CheckEwsResponse(response);
  session_.WriteLog(std::string(kSuccessText) + "\r\n");
  return true;
}

bool CHttpMailClient::PostData(std::string_view bytes, std::string_view contentType, std::string* response) {
  if (response) response->clear();
  if (!SetHeader("Content-Type", contentType)) return false;
  if (AbortRequested()) return false;
  session_.LogCommand(
      FormatString("Posting data [size:%llu] to server ...\r\n", static_cast<unsigned long long>(bytes.size())));
  const auto connected = [&] {
    if (!eventsFired_) {
      FireConnected();
      FireAuthenticated();
      eventsFired_ = true;
    }
    FireSending(progressSent_, progressTotal_);
  };
  if (!Exchange(std::string(bytes), connected)) return false;
  progressSent_ += bytes.size();
  if (!bytes.empty()) FireSending(progressSent_, progressTotal_);
  const uint32_t status = CheckStatus();
  if (status < 200 || status > 299) return false;
  if (response) *response = request_.ResponseBody();
  return true;
}

// ---- Events

void CHttpMailClient::FireConnected() {
  if (!AbortRequested()) session_.FireConnected();
}

void CHttpMailClient::FireAuthenticated() {
  if (!AbortRequested()) session_.FireAuthenticated();
}

// The large Graph road counts posted bodies, which are base64 and JSON, against a total of decoded sizes: the
// progress shown is kept from running backwards or past the total.
void CHttpMailClient::FireSending(uint64_t sent, uint64_t total) {
  if (AbortRequested()) return;
  sent = std::min(std::max(sent, reportedSent_), std::max(total, reportedSent_));
  reportedSent_ = sent;
  session_.FireSending(static_cast<int64_t>(sent), static_cast<int64_t>(total));
}
