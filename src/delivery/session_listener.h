// What a delivery session tells the object that owns it. A Mail object and a FastSender worker each implement it and
// decide which of these reach their own sinks; the session knows neither of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// What a connection is about to be made with; a listener may change any of it.
struct ConnectTarget {
  std::string server;
  std::string user;
  std::string password;
  uint32_t port = 0;
  // True asks for TLS; false turns no TLS off.
  bool ssl = false;
};

class SessionListener {
 public:
  // Texts are as the session holds them: UTF-8, but for the error description, which is in the ANSI code page.
  virtual void OnConnected() {}
  virtual void OnAuthenticated() {}
  // `total` is never below `sent`.
  virtual void OnSending(int64_t sent, int64_t total) { (void)sent, (void)total; }
  // Every command line as it goes out, with a credential already masked where the log level asks for it.
  virtual void OnSendCommand(std::string_view text) { (void)text; }
  // Every whole server reply, all its lines with their line ends.
  virtual void OnServerRespond(std::string_view text) { (void)text; }
  // Every text written to the session log, whether or not a log file is set, without time stamp.
  virtual void OnWriteLog(std::string_view text) { (void)text; }
  // Whether OnWriteLog passes the texts on to anyone: a record that neither a file nor a listener takes is not made.
  virtual bool TakesLog() const { return false; }
  // A failed send: the session's code and description. OnClosed follows.
  virtual void OnError(int code, std::string_view description) { (void)code, (void)description; }
  virtual void OnClosed() {}
  // Before every attempt to connect the server list.
  virtual void OnBeforeConnect(ConnectTarget& target) { (void)target; }

 protected:
  ~SessionListener() = default;
};
