// A session owner for the tests: it writes down every event in the order it came.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/session.h"

class RecordingListener : public SessionListener {
 public:
  void OnConnected() override { events.push_back("connected"); }
  void OnAuthenticated() override { events.push_back("authenticated"); }
  void OnSending(int64_t sent, int64_t total) override { sending.push_back({sent, total}); }
  void OnSendCommand(std::string_view text) override { events.push_back("C: " + std::string(text)); }
  void OnServerRespond(std::string_view text) override { events.push_back("S: " + std::string(text)); }
  void OnWriteLog(std::string_view text) override { logTexts.emplace_back(text); }
  void OnError(int code, std::string_view description) override {
    events.push_back("error " + std::to_string(code) + ": " + std::string(description));
  }
  void OnClosed() override { events.push_back("closed"); }

  // The events of the dialogue: connected, commands, replies, errors and closing.
  std::vector<std::string> events;
  std::vector<std::pair<int64_t, int64_t>> sending;
  std::vector<std::string> logTexts;
};

// A session that talks to the peer at `entry`, says a fixed HELO name and gives up a wait after `timeoutMs`.
inline void PrepareSession(CSmtp& session, RecordingListener& listener, const std::string& entry,
                           uint32_t timeoutMs = 10000) {
  session.ServerAddr = entry;
  session.ComputerName = "client.example";
  session.Timeout = timeoutMs;
  session.Attach(&listener, &session.OwnAbortWord());
}
