#include "delivery/scripted_peer.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "idl/platform.h"

#include <ws2tcpip.h>

#include "foundation/winsock.h"

namespace {

// The owners of sessions start Winsock; in these tests the peers stand in for them.
const WinsockUse winsock;

UniqueSocket ListenOnLoopback(uint16_t& port) {
  UniqueSocket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  if (!socket || bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(socket.Get(), 4) != 0
      || getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port = ntohs(address.sin_port);
  return socket;
}

}  // namespace

uint16_t ClosedPort() {
  uint16_t port = 0;
  ListenOnLoopback(port);
  return port;
}

ScriptedPeer::ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
  listener_ = ListenOnLoopback(port_);
  thread_ = std::thread([this] { Run(); });
}

ScriptedPeer::~ScriptedPeer() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::string ScriptedPeer::Entry() const { return "127.0.0.1 " + std::to_string(port_); }

std::string ScriptedPeer::Received() {
  // A client that never closes fails the test that asks, instead of hanging it.
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(30), [this] { return closed_; });
  return received_;
}

void ScriptedPeer::WaitForConnection() {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(30), [&] { return connected_ || closed_; });
}

void ScriptedPeer::WaitFor(std::string_view text) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(30),
                    [&] { return closed_ || received_.find(text) != std::string::npos; });
}

bool ScriptedPeer::WaitReadable(SOCKET socket) {
  while (!stop_) {
    fd_set sockets;
    FD_ZERO(&sockets);
    FD_SET(socket, &sockets);
    timeval wait{0, 10000};
    if (select(0, &sockets, nullptr, nullptr, &wait) != 0) return true;
  }
  return false;
}

bool ScriptedPeer::ReadSome() {
  if (!WaitReadable(connection_.Get())) return false;
  char buffer[65536];
  const int count = recv(connection_.Get(), buffer, sizeof buffer, 0);
  if (count <= 0) return false;
  const std::lock_guard lock(mutex_);
  received_.append(buffer, static_cast<size_t>(count));
  changed_.notify_all();
  return true;
}

void ScriptedPeer::ReadUntil(std::string_view end, int count) {
  // Searches only what came since the last look, so that a large message costs no more than its size.
  size_t from = consumed_;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      while (count > 0) {
        const size_t found = received_.find(end, from);
        if (found == std::string::npos) break;
        consumed_ = from = found + end.size();
        --count;
      }
      if (count == 0) return;
      from = std::max(consumed_, received_.size() - std::min(received_.size(), end.size() - 1));
    }
    if (!ReadSome()) return;
  }
}

void ScriptedPeer::ReadDataEnd() {
  // The data ends at a line of a lone dot, which is the first line of an empty message.
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (received_.size() - consumed_ >= 3) {
        if (received_.compare(consumed_, 3, ".\r\n") == 0) {
          consumed_ += 3;
          return;
        }
        break;
      }
    }
    if (!ReadSome()) return;
  }
  ReadUntil("\r\n.\r\n", 1);
}

void ScriptedPeer::ReadCount(size_t count) {
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (received_.size() - consumed_ >= count) {
        consumed_ += count;
        return;
      }
    }
    if (!ReadSome()) return;
  }
}

void ScriptedPeer::Run() {
  if (WaitReadable(listener_.Get())) connection_.Reset(accept(listener_.Get(), nullptr, nullptr));
  {
    const std::lock_guard lock(mutex_);
    connected_ = static_cast<bool>(connection_);
    changed_.notify_all();
  }
  for (const Step& step : script_) {
    if (!connection_ || stop_) break;
    switch (step.kind) {
      case Step::Kind::Say: send(connection_.Get(), step.text.data(), static_cast<int>(step.text.size()), 0); break;
      case Step::Kind::ReadLines: ReadUntil("\n", step.lines); break;
      case Step::Kind::ReadBytes: ReadCount(static_cast<size_t>(step.lines)); break;
      case Step::Kind::ReadData: ReadDataEnd(); break;
      case Step::Kind::Drop: connection_.Reset(); break;
      case Step::Kind::StopReading: {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stop_.load(); });
        break;
      }
    }
  }
  // What the client sends after the script is kept too, up to its end of the connection.
  while (connection_ && ReadSome()) {
  }
  connection_.Reset();
  const std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}
