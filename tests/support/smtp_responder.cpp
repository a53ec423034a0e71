#include "support/smtp_responder.h"

#include <stdexcept>

#include "idl/platform.h"

#include <ws2tcpip.h>

#include "foundation/text.h"
#include "foundation/winsock.h"

namespace {

const WinsockUse winsock;

bool Readable(SOCKET socket, const std::atomic<bool>& stop) {
  while (!stop) {
    fd_set sockets;
    FD_ZERO(&sockets);
    FD_SET(socket, &sockets);
    timeval wait{0, 20000};
    const int ready = select(0, &sockets, nullptr, nullptr, &wait);
    if (ready < 0) return false;
    if (ready > 0) return true;
  }
  return false;
}

bool SendAll(SOCKET socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const int sent = send(socket, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 65536)), 0);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

}  // namespace

SmtpResponder::Answer SmtpResponder::Ordinary(int, std::string_view line) {
  if (line.empty()) return {"220 responder.test ready\r\n"};
  if (line == ".") return {"250 queued\r\n"};
  const std::string verb = ToUpperAscii(std::string(line.substr(0, 4)));
  if (verb == "EHLO") return {"250-responder.test\r\n250 PIPELINING\r\n"};
  if (verb == "DATA") return {"354 go on\r\n"};
  if (verb == "QUIT") return {"221 bye\r\n", true};
  return {"250 ok\r\n"};
}

SmtpResponder::SmtpResponder(Script script) : script_(std::move(script)) {
  listener_ = UniqueSocket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  if (!listener_ || bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), size) != 0
      || listen(listener_.Get(), SOMAXCONN) != 0
      || getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  accepting_ = std::thread([this] { Accept(); });
}

SmtpResponder::~SmtpResponder() {
  stop_ = true;
  accepting_.join();
  const std::lock_guard hold(lock_);
  for (std::thread& thread : serving_)
    thread.join();
}

std::string SmtpResponder::Entry() const { return "127.0.0.1 " + std::to_string(port_); }

void SmtpResponder::Accept() {
  while (Readable(listener_.Get(), stop_)) {
    UniqueSocket connection(accept(listener_.Get(), nullptr, nullptr));
    if (!connection) continue;
    const int number = connections_++;
    const std::lock_guard hold(lock_);
    serving_.emplace_back(
        [this, number, socket = std::move(connection)]() mutable { Serve(std::move(socket), number); });
  }
}

void SmtpResponder::Serve(UniqueSocket connection, int number) {
  const SOCKET socket = connection.Get();
  Answer answer = script_(number, "");
  if (!SendAll(socket, answer.bytes) || answer.close) return;
  std::string pending;
  bool inData = false;
  char buffer[65536];
  while (Readable(socket, stop_)) {
    const int got = recv(socket, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    pending.append(buffer, static_cast<size_t>(got));
    for (;;) {
      std::string line;
      if (inData) {
        const size_t end = pending.find("\r\n.\r\n");
        if (end == std::string::npos) {
          // Only the tail can still hold the start of the end mark.
          if (pending.size() > 8) pending.erase(0, pending.size() - 8);
          break;
        }
        pending.erase(0, end + 5);
        inData = false;
        ++messages_;
        line = ".";
      } else {
        const size_t end = pending.find("\r\n");
        if (end == std::string::npos) break;
        line = pending.substr(0, end);
        pending.erase(0, end + 2);
      }
      answer = script_(number, line);
      if (!SendAll(socket, answer.bytes) || answer.close) return;
      if (line.size() >= 4 && ToUpperAscii(line.substr(0, 4)) == "DATA" && answer.bytes.starts_with("354")) {
        inData = true;
        // A message that starts with the end mark at once.
        pending.insert(0, "\r\n");
      }
    }
  }
}
