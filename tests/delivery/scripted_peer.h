// A mail server of the tests' own on loopback: it plays a script on one connection and keeps every byte that the
// client sent, so that a test can show what the server says, what goes over the wire and what the caller gets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/handles.h"

class ScriptedPeer {
 public:
  struct Step {
    enum class Kind { Say, ReadLines, ReadBytes, ReadData, Drop, StopReading };
    Kind kind;
    std::string text;
    int lines = 0;
  };
  // The text goes out as it stands; give it its line ends.
  static Step Say(std::string text) { return {Step::Kind::Say, std::move(text)}; }
  static Step Read(int lines = 1) { return {Step::Kind::ReadLines, {}, lines}; }
  // Exactly `count` bytes, for binary dialogues.
  static Step ReadBytes(int count) { return {Step::Kind::ReadBytes, {}, count}; }
  // Up to and including the line with the lone dot.
  static Step ReadData() { return {Step::Kind::ReadData, {}}; }
  static Step Drop() { return {Step::Kind::Drop, {}}; }
  // Takes nothing more from the connection until the peer is destroyed.
  static Step StopReading() { return {Step::Kind::StopReading, {}}; }

  explicit ScriptedPeer(std::vector<Step> script);
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  ~ScriptedPeer();

  uint16_t Port() const { return port_; }
  // "127.0.0.1 <port>", a server entry.
  std::string Entry() const;
  // Everything the client sent, once the script has ended and the client has closed the connection.
  std::string Received();
  // Waits until a client has connected.
  void WaitForConnection();
  // Waits until the client has sent the text.
  void WaitFor(std::string_view text);

 private:
  void Run();
  bool WaitReadable(SOCKET socket);
  // Reads once into the record; false when the connection ended.
  bool ReadSome();
  // Reads until `end` has come `count` more times, or the connection ended.
  void ReadUntil(std::string_view end, int count);
  void ReadCount(size_t count);
  void ReadDataEnd();

  std::vector<Step> script_;
  UniqueSocket listener_;
  UniqueSocket connection_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  size_t consumed_ = 0;
  bool connected_ = false;
  bool closed_ = false;
  std::thread thread_;
};

// A port on loopback on which nothing listens.
uint16_t ClosedPort();
