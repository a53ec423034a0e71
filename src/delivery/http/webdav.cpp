// Exchange WebDAV: find the drafts folder with a SEARCH (logging in through the server's form when it asks), store
// the message there with PUT, and MOVE it to the submission URI, which sends it.
#include "com/error.h"
#include "delivery/http/http_mail_client.h"
#include "delivery/http/xml_reader.h"
#include "foundation/code_page.h"
#include "foundation/guid.h"
#include "foundation/percent_encoding.h"
#include "foundation/text.h"

namespace {

constexpr uint32_t kLoginTimeout = 440;
constexpr size_t kCookiesOfALogin = 2;

std::string SearchBody(std::string_view mailboxUrl) {
  std::string url;
  for (const char c : mailboxUrl) {
    switch (c) {
      case '"': url += "%22"; break;
      case '\'': url += "%27"; break;
      case '&': url += "&amp;"; break;
      case '<': url += "&lt;"; break;
      case '>': url += "&gt;"; break;
      default: url += c;
    }
  }
  return "<?xml version=\"1.0\"?><a:searchrequest xmlns:a=\"DAV:\"><a:sql>SELECT \"urn:schemas:httpmail:drafts\" "
         "FROM SCOPE('shallow traversal of \""
         + url + "\"') WHERE \"DAV:contentclass\" = 'urn:content-classes:mailfolder' </a:sql></a:searchrequest>";
}

std::string LoginUrl(const std::string& mailboxUrl) {
  const size_t slash = mailboxUrl.size() > 8 ? mailboxUrl.find('/', 8) : std::string::npos;
  return mailboxUrl.substr(0, slash) + "/exchweb/bin/auth/owaauth.dll";
}

}  // namespace

bool CHttpMailClient::WebDavSend(std::string_view message) {
  const std::string folder = GetDraftsFolderUrl();
  const std::string guid = NewGuidString();
  const std::string item =
      folder.empty() ? GetWebDavMailboxUrl() + "/Drafts/" + guid + ".eml" : folder + "/" + guid + ".eml";
  if (!Open(&item, "PUT") || !AddCookieHeaders() || !PostMessage(message)) return false;
  if (!Open(&item, "MOVE") || !AddCookieHeaders()) return false;
  return SendMove(item + "/##DavMailSubmissionURI##/");
}

std::string CHttpMailClient::GetDraftsFolderUrl() {
  bool loginNeeded = false;
  std::string folder = WebDavSearchDrafts(loginNeeded);
  if (loginNeeded && WebDavFormLogin()) return WebDavSearchDrafts(loginNeeded);
  return folder;
}

std::string CHttpMailClient::WebDavSearchDrafts(bool& loginNeeded) {
  loginNeeded = false;
  const std::string mailbox = GetWebDavMailboxUrl();
  if (!Open(&mailbox, "SEARCH") || !SetHeader("Content-type", "text/xml") || !SetHeader("Range", "rows=1-1")
      || !AddCookieHeaders())
    return {};
  if (!Exchange(SearchBody(mailbox))) return {};
  const uint32_t status = CheckStatus();
  loginNeeded = status == kLoginTimeout;
  if (status < 200 || status > 299) return {};
  return ParseDraftsFolder(request_.ResponseBody());
}

std::string CHttpMailClient::ParseDraftsFolder(std::string_view response) {
  try {
    const XmlAnswer answer(response);
    return answer.Text({"multistatus", "response", "propstat", "prop", "drafts"}).value_or("");
  } catch (const XmlUnavailable& error) {
    errorText_ = error.what();
  } catch (const ComError&) {
  }
  return {};
}

bool CHttpMailClient::WebDavFormLogin() {
  constexpr std::string_view kFailed = "401 Failed to login Exchange Form-Based Authentication.";
  cookies_.clear();
  const std::string mailbox = GetWebDavMailboxUrl();
  const std::string url = LoginUrl(mailbox);
  if (!Open(&url, "POST") || !SetHeader("Content-type", "application/x-www-form-urlencoded")) return false;
  constexpr std::string_view kSafe = "-_.~";
  const std::string body = "destination=" + PercentEncode(mailbox, kSafe)
                           + "&username=" + PercentEncode(session_.UserName, kSafe)
                           + "&password=" + PercentEncode(session_.Password, kSafe);
  if (!Exchange(body)) {
    if (!terminated_) {
      errorText_ = kFailed;
      session_.WriteLog(errorText_ + "\r\n");
    }
    return false;
  }
  CheckStatus();  // the cookies decide, whatever the status
  CollectCookies(request_.ResponseHeaders());
  if (cookies_.size() < kCookiesOfALogin) {
    errorText_ = kFailed;
    session_.WriteLog(errorText_ + "\r\n");
    return false;
  }
  return true;
}

void CHttpMailClient::CollectCookies(std::wstring_view headers) {
  constexpr std::wstring_view kSetCookie = L"Set-Cookie:";
  size_t start = 0;
  for (size_t end; (end = headers.find(L'\n', start)) != std::wstring_view::npos; start = end + 1) {
    const std::wstring_view line = headers.substr(start, end + 1 - start);
    if (line.size() < kSetCookie.size()) continue;
    const std::string name = WStringToMultiByte(line.substr(0, kSetCookie.size()), CP_ACP);
    if (!EqualsNoCase(name, "Set-Cookie:")) continue;
    std::string value(Trimmed(WStringToMultiByte(line.substr(kSetCookie.size()), CP_ACP), " \t\r\n"));
    if (!value.empty()) cookies_.push_back(std::move(value));
  }
}

// The cookies go in one "Cookie" header, each as its name and value without the attributes (RFC 6265, section 5.4).
bool CHttpMailClient::AddCookieHeaders() {
  if (cookies_.empty()) return true;
  std::string header;
  for (const std::string& cookie : cookies_) {
    if (!header.empty()) header += "; ";
    header += Trimmed(std::string_view(cookie).substr(0, cookie.find(';')), " \t");
  }
  return SetHeader("Cookie", header);
}

bool CHttpMailClient::SendMove(const std::string& destination) {
  if (AbortRequested()) return false;
  if (!SetHeader("Destination", destination)) return false;
  if (!Exchange({})) return false;
  const uint32_t status = CheckStatus();
  return status >= 200 && status <= 299;
}
