// Keeps Winsock started for as long as an object that uses sockets lives.
#pragma once

// Winsock counts its users, and the host may be one: a clean-up without a start of our own would close its sockets.
class WinsockUse {
 public:
  // Asks for version 2.2, then for 1.1. When neither starts, the socket calls that follow report it.
  WinsockUse();
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;
  ~WinsockUse();

  bool Started() const { return started_; }

 private:
  bool started_;
};
