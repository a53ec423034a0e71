#include "delivery/http/http_request.h"

#include "idl/platform.h"

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "com/module.h"
#include "foundation/format.h"
#include "foundation/handles.h"
#include "foundation/text.h"

namespace {

// Ignore an unknown authority, wrong usage, a name mismatch and an invalid date.
constexpr DWORD kIgnoreCertificateErrors = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE
                                           | SECURITY_FLAG_IGNORE_CERT_CN_INVALID
                                           | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
constexpr int kMaxRedirects = 10;
// The services' largest answers are a few kilobytes; a body beyond this is no answer of theirs, and holding it would
// let a server grow the host without end.
constexpr size_t kMaxResponseBody = 4 << 20;
// How long a closing request handle may take to say it is gone.
constexpr DWORD kClosingPatience = 5000;

// A session that uses the machine's proxy, as the system's own HTTP clients do. A WinHTTP default proxy that an
// administrator set (netsh winhttp set proxy) is used as it stands. Otherwise the automatic proxy (the system's and
// the user's settings, WPAD and PAC scripts) is asked for; Windows before 8.1 does not know it and refuses it, and
// there the default proxy (then direct) remains.
HINTERNET OpenSessionWithMachineProxy() {
  constexpr DWORD kFlags = WINHTTP_FLAG_ASYNC;
  WINHTTP_PROXY_INFO configured{};
  if (WinHttpGetDefaultProxyConfiguration(&configured)) {
    const bool named =
        configured.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && configured.lpszProxy && *configured.lpszProxy;
    GlobalFree(configured.lpszProxy);
    GlobalFree(configured.lpszProxyBypass);
    if (named)
      return WinHttpOpen(L"PelorinObj", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                         WINHTTP_NO_PROXY_BYPASS, kFlags);
  }
  if (HINTERNET automatic = WinHttpOpen(L"PelorinObj", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                        WINHTTP_NO_PROXY_BYPASS, kFlags))
    return automatic;
  return WinHttpOpen(L"PelorinObj", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                     kFlags);
}

struct ErrorText {
  DWORD code;
  const char* text;
};

// For the errors that WinHTTP's own message table may lack.
constexpr ErrorText kErrorTexts[] = {
    {ERROR_WINHTTP_TIMEOUT, "The operation timed out"},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, "The server name or address could not be resolved"},
    {ERROR_WINHTTP_CANNOT_CONNECT, "A connection with the server could not be established"},
    {ERROR_WINHTTP_CONNECTION_ERROR, "The connection with the server was reset"},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "The server returned an invalid or unrecognized response"},
    {ERROR_WINHTTP_SECURE_FAILURE, "A security error occurred"},
    {ERROR_WINHTTP_SECURE_INVALID_CA, "The certificate authority is invalid or incorrect"},
    {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "The host name in the certificate is invalid or does not match"},
    {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, "The date in the certificate is invalid or has expired"},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "The URL does not use a recognized protocol"},
    {ERROR_WINHTTP_INVALID_URL, "The URL is invalid"},
    {ERROR_WINHTTP_OPERATION_CANCELLED, "The operation was canceled"},
    {ERROR_WINHTTP_REDIRECT_FAILED, "The redirection failed"},
};

std::string DescribeError(DWORD code) {
  std::string text;
  if (HMODULE module = GetModuleHandleW(L"winhttp.dll")) {
    constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
    char buffer[512];
    const DWORD length = FormatMessageA(kFlags, module, code, 0, buffer, sizeof buffer, nullptr);
    text.assign(buffer, length);
  }
  if (text.empty()) text = SystemMessage(code);
  TrimChars(text);
  if (text.empty()) {
    const auto* known = std::find_if(std::begin(kErrorTexts), std::end(kErrorTexts),
                                     [code](const ErrorText& entry) { return entry.code == code; });
    text = known != std::end(kErrorTexts) ? known->text : "The request failed";
  }
  return FormatString("%s (%lu)", text.c_str(), static_cast<unsigned long>(code));
}

std::wstring ToLowerW(std::wstring_view text) {
  std::wstring lower(text);
  for (wchar_t& c : lower)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return lower;
}

bool EqualsNoCaseW(std::wstring_view left, std::wstring_view right) { return ToLowerW(left) == ToLowerW(right); }

bool HasLineBreak(std::wstring_view text) { return text.find_first_of(L"\r\n") != std::wstring_view::npos; }

struct UrlParts {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
};

UrlParts CrackUrl(const std::wstring& url) {
  URL_COMPONENTS components{};
  components.dwStructSize = sizeof components;
  components.dwSchemeLength = components.dwHostNameLength = components.dwUrlPathLength = components.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &components)) {
    const DWORD error = GetLastError();
    throw HttpRequestError(DescribeError(error ? error : ERROR_WINHTTP_INVALID_URL), error);
  }
  if (components.nScheme != INTERNET_SCHEME_HTTP && components.nScheme != INTERNET_SCHEME_HTTPS)
    throw HttpRequestError(DescribeError(ERROR_WINHTTP_UNRECOGNIZED_SCHEME), ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  UrlParts parts;
  parts.secure = components.nScheme == INTERNET_SCHEME_HTTPS;
  parts.host.assign(components.lpszHostName, components.dwHostNameLength);
  parts.port = components.nPort;
  parts.path.assign(components.lpszUrlPath, components.dwUrlPathLength);
  parts.path.append(components.lpszExtraInfo, components.dwExtraInfoLength);
  if (parts.path.empty()) parts.path = L"/";
  return parts;
}

// Scheme, host and port: what decides whether credentials may go along.
std::wstring Origin(const std::wstring& url) {
  const UrlParts parts = CrackUrl(url);
  return (parts.secure ? L"https://" : L"http://") + ToLowerW(parts.host) + L":" + std::to_wstring(parts.port);
}

std::wstring ResolveLocation(const std::wstring& base, std::wstring_view location) {
  if (location.find(L"://") != std::wstring_view::npos) return std::wstring(location);
  const UrlParts parts = CrackUrl(base);
  std::wstring root = (parts.secure ? L"https://" : L"http://") + parts.host + L":" + std::to_wstring(parts.port);
  if (location.starts_with(L"//")) return (parts.secure ? L"https:" : L"http:") + std::wstring(location);
  if (location.starts_with(L"/")) return root + std::wstring(location);
  std::wstring path = parts.path.substr(0, parts.path.find(L'?'));
  path = path.substr(0, path.rfind(L'/') + 1);
  return root + path + std::wstring(location);
}

std::wstring QueryHeader(HINTERNET request, DWORD info) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return {};
  value.resize(size / sizeof(wchar_t));
  return value;
}

DWORD ChooseScheme(DWORD supported) {
  for (const DWORD scheme :
       {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_BASIC})
    if (supported & scheme) return scheme;
  return 0;
}

}  // namespace

// What the callback hands to the waiting thread. It lives until WinHTTP has said that the request handle is gone.
struct HttpRequest::Exchange {
  struct Completion {
    DWORD status;
    DWORD value;  // bytes, or the error code
  };

  Exchange()
      : event(CreateEventW(nullptr, FALSE, FALSE, nullptr)), closed(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  void Post(DWORD status, DWORD value) {
    {
      const std::lock_guard lock(mutex);
      completions.push_back({status, value});
    }
    SetEvent(event.Get());
  }

  std::optional<Completion> Take() {
    const std::lock_guard lock(mutex);
    if (completions.empty()) return std::nullopt;
    const Completion next = completions.front();
    completions.pop_front();
    return next;
  }

  static void CALLBACK Callback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
    auto* const self = reinterpret_cast<Exchange*>(context);
    if (!self) return;  // the session and connection handles carry no context
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: self->Post(status, *static_cast<DWORD*>(information)); break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: self->Post(status, length); break;
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE: self->Post(status, *static_cast<DWORD*>(information)); break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        self->Post(status, static_cast<WINHTTP_ASYNC_RESULT*>(information)->dwError);
        break;
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        // The last notice of the handle: the DLL stayed loaded until here, even when the closing outlived
        // CloseRequest's wait and no object is left. Unloading waits for COM's delay, beyond this return.
        UnlockModule();
        SetEvent(self->closed.Get());
        break;
      case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER: self->connected = true; break;
      default: break;
    }
  }

  HINTERNET request = nullptr;
  std::atomic<bool> connected{false};
  UniqueKernelHandle event;
  UniqueKernelHandle closed;
  std::mutex mutex;
  std::deque<Completion> completions;
};

HttpRequest::HttpRequest() = default;

HttpRequest::~HttpRequest() { CloseRequest(); }

void HttpRequest::CloseRequest() {
  if (exchange_ && exchange_->request) {
    WinHttpCloseHandle(exchange_->request);
    exchange_->request = nullptr;
    // A callback may still be running on a WinHTTP thread; only the closing notice says that none will come.
    if (WaitForSingleObject(exchange_->closed.Get(), kClosingPatience) != WAIT_OBJECT_0) {
      new std::shared_ptr<Exchange>(exchange_);  // never freed: better a few bytes than a callback into freed memory
    }
  }
  exchange_.reset();
  if (connection_) WinHttpCloseHandle(std::exchange(connection_, nullptr));
  if (session_) WinHttpCloseHandle(std::exchange(session_, nullptr));
  if (phase_ != Phase::Done) phase_ = Phase::Idle;
}

void HttpRequest::Open(std::wstring_view method, std::wstring_view url, std::optional<std::wstring> user,
                       std::wstring password) {
  CloseRequest();
  method_ = method;
  url_ = url;
  CrackUrl(url_);  // refuses a URL that could never be sent, now rather than at Send
  user_ = std::move(user);
  password_ = std::move(password);
  headers_.clear();
  body_.clear();
  redirects_ = 0;
  phase_ = Phase::Idle;
  status_ = 0;
  statusText_.clear();
  responseHeaders_.clear();
  response_.clear();
}

void HttpRequest::SetHeader(std::wstring_view name, std::wstring_view value) {
  if (HasLineBreak(name) || HasLineBreak(value) || name.empty())
    throw HttpRequestError("A request header may not contain a line break");
  for (auto& [known, knownValue] : headers_)
    if (EqualsNoCaseW(known, name)) {
      knownValue = value;
      return;
    }
  headers_.emplace_back(name, value);
}

void HttpRequest::Send(std::string body) {
  body_ = std::move(body);
  serverChallengeAnswered_ = proxyChallengeAnswered_ = resendAfterBody_ = false;
  Start();
}

void HttpRequest::Start() {
  CloseRequest();
  const UrlParts parts = CrackUrl(url_);
  const bool viaProxy = !settings_.proxy.empty();
  session_ = viaProxy ? WinHttpOpen(L"PelorinObj", WINHTTP_ACCESS_TYPE_NAMED_PROXY, settings_.proxy.c_str(),
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                      : OpenSessionWithMachineProxy();
  if (!session_) return Fail(GetLastError());
  const int timeout = static_cast<int>(std::min<uint32_t>(settings_.timeout, INT32_MAX));
  WinHttpSetTimeouts(session_, timeout, timeout, timeout, timeout);
  if (WinHttpSetStatusCallback(session_, &Exchange::Callback,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES
                                   | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER,
                               0)
      == WINHTTP_INVALID_STATUS_CALLBACK)
    return Fail(GetLastError());
  connection_ = WinHttpConnect(session_, parts.host.c_str(), parts.port, 0);
  if (!connection_) return Fail(GetLastError());

  exchange_ = std::make_shared<Exchange>();
  exchange_->request = WinHttpOpenRequest(connection_, method_.c_str(), parts.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, parts.secure ? WINHTTP_FLAG_SECURE : 0);
  if (!exchange_->request) return Fail(GetLastError());
  // Held until the handle's closing notice: a WinHTTP thread may call this DLL's callback up to then.
  LockModule();
  HINTERNET request = exchange_->request;
  // Every notice of this handle, its closing too, must find the exchange, even before the request is sent.
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(exchange_.get());
  WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);

  WinHttpSetTimeouts(request, timeout, timeout, timeout, timeout);
  DWORD responseTimeout = static_cast<DWORD>(timeout);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseTimeout, sizeof responseTimeout);
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
  // The credentials of the logged-on user are never offered on their own; only those the caller gave.
  DWORD logonPolicy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logonPolicy, sizeof logonPolicy);
  if (settings_.ignoreCertificateErrors && parts.secure) {
    DWORD flags = kIgnoreCertificateErrors;
    WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  }
  // Given before the first send, so that WinHTTP answers the proxy's challenge itself, sending the body again.
  if (viaProxy && !settings_.proxyUser.empty()) {
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(settings_.proxyUser.c_str()),
                     static_cast<DWORD>(settings_.proxyUser.size()));
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(settings_.proxyPassword.c_str()),
                     static_cast<DWORD>(settings_.proxyPassword.size()));
  }
  for (const auto& [name, value] : headers_) {
    const std::wstring line = name + L": " + value;
    if (!WinHttpAddRequestHeaders(request, line.c_str(), static_cast<DWORD>(line.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return Fail(GetLastError());
  }
  phase_ = Phase::Sending;
  lastProgress_ = GetTickCount64();
  responseStart_ = 0;
  if (!SendBody(request)) return Fail(GetLastError());
}

// The body goes with the request itself, so that WinHTTP can send it again on its own when it answers a challenge.
bool HttpRequest::SendBody(void* request) {
  void* const body = body_.empty() ? WINHTTP_NO_REQUEST_DATA : body_.data();
  const auto length = static_cast<DWORD>(body_.size());
  return WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, length, length,
                            reinterpret_cast<DWORD_PTR>(exchange_.get()));
}

void HttpRequest::Fail(DWORD error) {
  CloseRequest();
  // Some WinHTTP builds pass the socket's own error up.
  if (error == WSAETIMEDOUT) error = ERROR_WINHTTP_TIMEOUT;
  if (error == WSAECONNREFUSED) error = ERROR_WINHTTP_CANNOT_CONNECT;
  if (error == WSAECONNRESET) error = ERROR_WINHTTP_CONNECTION_ERROR;
  phase_ = Phase::Idle;
  throw HttpRequestError(DescribeError(error ? error : ERROR_WINHTTP_CONNECTION_ERROR), error);
}

void HttpRequest::Abort() {
  CloseRequest();
  phase_ = Phase::Idle;
}

bool HttpRequest::Completed() const { return phase_ == Phase::Done; }

bool HttpRequest::Connected() const { return exchange_ && exchange_->connected; }

HttpRequest::Step HttpRequest::Wait(uint32_t milliseconds) {
  if (phase_ == Phase::Done) return Step::Completed;
  if (phase_ == Phase::Idle || !exchange_) throw HttpRequestError(DescribeError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE));
  const ULONGLONG end = GetTickCount64() + milliseconds;
  for (;;) {
    while (auto completion = exchange_ ? exchange_->Take() : std::nullopt) {
      lastProgress_ = GetTickCount64();
      const Exchange::Completion done = *completion;
      HINTERNET request = exchange_->request;
      switch (done.status) {
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: Fail(done.value); break;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
          phase_ = Phase::Receiving;
          responseStart_ = lastProgress_;
          if (!WinHttpReceiveResponse(request, nullptr)) Fail(GetLastError());
          break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: OnHeaders(); break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
          if (done.value == 0) {
            if (Finish()) return Step::Completed;
            break;
          }
          chunk_.resize(done.value);
          phase_ = Phase::Reading;
          if (!WinHttpReadData(request, chunk_.data(), done.value, nullptr)) Fail(GetLastError());
          break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
          response_.append(chunk_.data(), std::min<size_t>(done.value, chunk_.size()));
          if (response_.size() > kMaxResponseBody) {
            CloseRequest();
            phase_ = Phase::Idle;
            throw HttpRequestError(FormatString("The server's response is longer than %zu bytes.", kMaxResponseBody));
          }
          if (done.value == 0) {
            if (Finish()) return Step::Completed;
            break;
          }
          phase_ = Phase::Querying;
          if (!WinHttpQueryDataAvailable(request, nullptr)) Fail(GetLastError());
          break;
        default: break;
      }
    }
    const ULONGLONG now = GetTickCount64();
    // The server's silence is bounded here too, whatever WinHTTP makes of its own time-outs. While the body goes
    // out, WinHTTP's send time-out alone applies: a slow link is no silent server.
    if (phase_ != Phase::Sending && now - lastProgress_ > settings_.timeout) Fail(ERROR_WINHTTP_TIMEOUT);
    // The whole response, head and body, comes within the time-out of the request's end, however the server spreads
    // it: every piece of a dripped body is progress, and would keep the silence from ever being long enough.
    const bool answering = phase_ != Phase::Sending && responseStart_ != 0;
    if (answering && now - responseStart_ > settings_.timeout) Fail(ERROR_WINHTTP_TIMEOUT);
    if (now >= end) return Step::Running;
    ULONGLONG untilSilence = lastProgress_ + settings_.timeout + 1 - now;
    if (answering) untilSilence = std::min(untilSilence, responseStart_ + settings_.timeout + 1 - now);
    WaitForSingleObject(exchange_->event.Get(), static_cast<DWORD>(std::min(end - now, untilSilence)));
  }
}

// The end of a response's body: the request is complete, unless the answer was a challenge that is answered by
// sending the request again now that its body has been read to the end.
bool HttpRequest::Finish() {
  if (resendAfterBody_) {
    resendAfterBody_ = false;
    response_.clear();
    phase_ = Phase::Sending;
    if (!SendBody(exchange_->request)) Fail(GetLastError());
    return false;
  }
  phase_ = Phase::Done;
  CloseRequest();
  return true;
}

void HttpRequest::OnHeaders() {
  HINTERNET request = exchange_->request;
  DWORD status = 0;
  DWORD size = sizeof status;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &status, &size, WINHTTP_NO_HEADER_INDEX);
  status_ = status;
  statusText_ = QueryHeader(request, WINHTTP_QUERY_STATUS_TEXT);
  responseHeaders_ = QueryHeader(request, WINHTTP_QUERY_RAW_HEADERS_CRLF);
  // The status line is not a header.
  if (const size_t end = responseHeaders_.find(L"\r\n"); end != std::wstring::npos) responseHeaders_.erase(0, end + 2);
  while (responseHeaders_.ends_with(L"\r\n\r\n"))
    responseHeaders_.resize(responseHeaders_.size() - 2);

  if (status == HTTP_STATUS_DENIED || status == HTTP_STATUS_PROXY_AUTH_REQ) resendAfterBody_ = AnswerChallenge();
  if (status >= 300 && status < 400 && status != 304 && FollowRedirect()) return;
  phase_ = Phase::Querying;
  if (!WinHttpQueryDataAvailable(request, nullptr)) Fail(GetLastError());
}

bool HttpRequest::AnswerChallenge() {
  HINTERNET request = exchange_->request;
  const bool proxy = status_ == HTTP_STATUS_PROXY_AUTH_REQ;
  bool& answered = proxy ? proxyChallengeAnswered_ : serverChallengeAnswered_;
  const std::wstring* user = proxy ? &settings_.proxyUser : (user_ ? &*user_ : nullptr);
  const std::wstring& password = proxy ? settings_.proxyPassword : password_;
  if (answered || !user || user->empty()) return false;
  DWORD supported = 0;
  DWORD first = 0;
  DWORD target = 0;
  if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target)) return false;
  const DWORD scheme = ChooseScheme(supported);
  if (scheme == 0) return false;
  if (!WinHttpSetCredentials(request, proxy ? WINHTTP_AUTH_TARGET_PROXY : WINHTTP_AUTH_TARGET_SERVER, scheme,
                             user->c_str(), password.c_str(), nullptr))
    return false;
  // NTLM and Negotiate need a second round on the same connection; WinHTTP carries it within the next send.
  answered = true;
  return true;
}

bool HttpRequest::FollowRedirect() {
  const std::wstring location = QueryHeader(exchange_->request, WINHTTP_QUERY_LOCATION);
  if (location.empty()) return false;
  if (++redirects_ > kMaxRedirects) Fail(ERROR_WINHTTP_REDIRECT_FAILED);
  const std::wstring target = ResolveLocation(url_, location);
  if (Origin(target) != Origin(url_)) {
    // What was given for one host is not handed to another.
    user_.reset();
    password_.clear();
    std::erase_if(headers_, [](const auto& header) {
      return EqualsNoCaseW(header.first, L"Authorization") || EqualsNoCaseW(header.first, L"X-AnchorMailbox")
             || EqualsNoCaseW(header.first, L"Cookie");
    });
  }
  // A 303 says that the request was handled and points at its outcome, which is fetched with GET. Any other redirect
  // moves the service, and the request goes to the new place as it was: a browser's habit of turning a POST into a
  // GET there would leave the message behind and take the answer to the GET for its delivery (RFC 9110, sections
  // 15.4.2 to 15.4.4).
  if (status_ == 303 && !EqualsNoCaseW(method_, L"HEAD")) {
    method_ = L"GET";
    body_.clear();
  }
  url_ = target;
  serverChallengeAnswered_ = false;
  Start();
  return true;
}
