// A mail server of the tests' own on loopback that serves any number of connections at once, each on its own thread.
// What it answers is up to the test: an ordinary server by default, or whatever bytes a hostile one would send.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/handles.h"

class SmtpResponder {
 public:
  struct Answer {
    std::string bytes;
    bool close = false;
  };
  // What to send on connection `connection` (counted from 0) after the client said `line` (without its line end):
  // "" for the greeting, "." at the end of the message data.
  using Script = std::function<Answer(int connection, std::string_view line)>;

  // An ordinary server that accepts every message.
  static Answer Ordinary(int connection, std::string_view line);

  explicit SmtpResponder(Script script = Ordinary);
  SmtpResponder(const SmtpResponder&) = delete;
  SmtpResponder& operator=(const SmtpResponder&) = delete;
  ~SmtpResponder();

  // "127.0.0.1 <port>", a server entry.
  std::string Entry() const;
  int Connections() const { return connections_.load(); }
  int Messages() const { return messages_.load(); }

 private:
  void Accept();
  void Serve(UniqueSocket connection, int number);

  Script script_;
  UniqueSocket listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> messages_{0};
  std::mutex lock_;
  std::vector<std::thread> serving_;
  std::thread accepting_;
};
