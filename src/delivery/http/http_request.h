// One HTTP request at a time over WinHTTP, driven from the caller's thread: any verb, time-outs, a named proxy with
// its credentials, the server's Basic, NTLM or Negotiate challenge answered with the caller's credentials, and a wait
// in short steps so that the caller can look at its abort word between them.
//
// WinHTTP runs asynchronously; its callback only records what completed and wakes the waiting thread, which issues
// the next call itself. Redirects are followed here and not by WinHTTP, so that credentials and the "Authorization"
// header never go to another host than the one they were given for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "idl/platform.h"

class HttpRequest {
 public:
  struct Settings {
    // Milliseconds for each of resolve, connect, send and receive; also the longest silence of the server.
    uint32_t timeout = 60000;
    // Ignore an unknown authority, wrong usage, a name mismatch and an invalid date of the server certificate.
    bool ignoreCertificateErrors = false;
    // "host:port" of an HTTP proxy, or empty for a direct connection.
    std::wstring proxy;
    std::wstring proxyUser;
    std::wstring proxyPassword;
  };

  enum class Step { Running, Completed };

  HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;
  ~HttpRequest();

  void Configure(Settings settings) { settings_ = std::move(settings); }

  // Prepares a request; nothing goes out before `Send`. Without a user no credentials are offered to the server.
  // Throws HttpRequestError for a URL that is not http or https.
  void Open(std::wstring_view method, std::wstring_view url, std::optional<std::wstring> user = std::nullopt,
            std::wstring password = {});
  // Throws HttpRequestError when the name or the value holds a line break, which would start a header of its own.
  void SetHeader(std::wstring_view name, std::wstring_view value);
  // Starts the request with the body; its progress is made by `Wait`.
  void Send(std::string body);
  // Waits at most `milliseconds` for the request to move on. Throws HttpRequestError when it failed.
  Step Wait(uint32_t milliseconds);
  // Ends the request at once; safe at any time.
  void Abort();

  bool Completed() const;
  // Whether the current request has reached the server (or its proxy).
  bool Connected() const;
  uint32_t Status() const { return status_; }
  const std::wstring& StatusText() const { return statusText_; }
  const std::string& ResponseBody() const { return response_; }
  // Every header line of the final response, each ended by CR LF.
  const std::wstring& ResponseHeaders() const { return responseHeaders_; }

 private:
  struct Exchange;
  enum class Phase { Idle, Sending, Receiving, Querying, Reading, Done };

  void Start();
  void Advance();
  void OnHeaders();
  bool Finish();
  bool SendBody(void* request);
  bool AnswerChallenge();
  bool FollowRedirect();
  [[noreturn]] void Fail(DWORD error);
  void CloseRequest();

  Settings settings_;
  std::wstring method_;
  std::wstring url_;
  std::optional<std::wstring> user_;
  std::wstring password_;
  std::vector<std::pair<std::wstring, std::wstring>> headers_;
  std::string body_;
  int redirects_ = 0;
  bool serverChallengeAnswered_ = false;
  bool proxyChallengeAnswered_ = false;
  bool resendAfterBody_ = false;

  void* session_ = nullptr;  // HINTERNET
  void* connection_ = nullptr;
  std::shared_ptr<Exchange> exchange_;
  Phase phase_ = Phase::Idle;
  uint32_t status_ = 0;
  std::wstring statusText_;
  std::wstring responseHeaders_;
  std::string response_;
  std::string chunk_;
  ULONGLONG lastProgress_ = 0;
  // When the request's last byte went out; 0 before.
  ULONGLONG responseStart_ = 0;
};

// A request that could not be made or failed on the way. The text is the system's description of the error.
class HttpRequestError : public std::exception {
 public:
  explicit HttpRequestError(std::string description, DWORD code = 0)
      : description_(std::move(description)), code_(code) {}
  const char* what() const noexcept override { return description_.c_str(); }
  DWORD Code() const { return code_; }

 private:
  std::string description_;
  DWORD code_;
};
