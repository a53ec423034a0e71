#include "oauth/loopback_http_server.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "foundation/format.h"
#include "foundation/header_lines.h"
#include "foundation/text.h"

#include <ws2tcpip.h>

namespace {

constexpr int kListenBacklog = 1;
constexpr int kChunkSize = 8192;
constexpr long kMaxPort = 65535;
// A browser that takes longer than this to accept a few kilobytes is gone.
constexpr DWORD kSendTimeoutMs = 30'000;
constexpr std::string_view kEndOfHead = "\r\n\r\n";
constexpr std::string_view kRequestLineBlanks = " \t";

// Winsock keeps its error where Win32 does, but callers may read either.
bool FailWith(int code) {
  WSASetLastError(code);
  SetLastError(static_cast<DWORD>(code));
  return false;
}

bool FailWithSocketError() { return FailWith(WSAGetLastError()); }

DWORD RemainingMs(ULONGLONG start, int timeoutMs) {
  const ULONGLONG elapsed = GetTickCount64() - start;
  return elapsed >= static_cast<ULONGLONG>(timeoutMs) ? 0 : static_cast<DWORD>(timeoutMs - elapsed);
}

// The text before the first space or tab, and the trimmed rest after it; nothing when there is no blank.
std::optional<std::pair<std::string_view, std::string_view>> SplitAtBlank(std::string_view text) {
  const size_t blank = text.find_first_of(kRequestLineBlanks);
  if (blank == std::string_view::npos) return std::nullopt;
  return std::pair{Trimmed(text.substr(0, blank)), Trimmed(text.substr(blank + 1))};
}

}  // namespace

CLoopbackHttpServer::CLoopbackHttpServer(UniqueSocket listener, uint32_t port, UniqueKernelHandle readiness,
                                         UniqueKernelHandle cancelled)
    : listener_(std::move(listener)), port_(port), readiness_(std::move(readiness)), cancelled_(std::move(cancelled)) {
  request_.reserve(512);
}

std::unique_ptr<CLoopbackHttpServer> CLoopbackHttpServer::Create(std::string_view address, long port) {
  // inet_addr would also take "127.1", hexadecimal parts, and anything at all as 255.255.255.255.
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  const std::string terminated(UpToNul(address));
  if (port < 0 || port > kMaxPort || inet_pton(AF_INET, terminated.c_str(), &local.sin_addr) != 1) {
    FailWith(WSAEINVAL);
    return nullptr;
  }
  local.sin_port = htons(static_cast<u_short>(port));

  UniqueSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!listener) return nullptr;
  // The redirect carries the sign-in code: no other socket may bind this address and port beside ours, as
  // SO_REUSEADDR would let one do on Windows.
  const BOOL exclusive = TRUE;
  if (setsockopt(listener.Get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive)
      != 0) {
    FailWithSocketError();
    return nullptr;
  }
  if (bind(listener.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    FailWithSocketError();
    return nullptr;
  }
  int length = sizeof local;
  if (port == 0 && getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    FailWithSocketError();
    return nullptr;
  }
  if (listen(listener.Get(), kListenBacklog) != 0) {
    FailWithSocketError();
    return nullptr;
  }

  // The waits sleep on this event until a connection or data arrives, instead of polling. The accepted socket
  // inherits the selection, and both sockets become non-blocking.
  UniqueKernelHandle readiness(WSACreateEvent());
  UniqueKernelHandle cancelled(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!readiness || !cancelled) return nullptr;
  if (WSAEventSelect(listener.Get(), readiness.Get(), FD_ACCEPT | FD_READ | FD_CLOSE) != 0) {
    FailWithSocketError();
    return nullptr;
  }
  try {
    return std::unique_ptr<CLoopbackHttpServer>(new CLoopbackHttpServer(std::move(listener), ntohs(local.sin_port),
                                                                        std::move(readiness), std::move(cancelled)));
  } catch (const std::bad_alloc&) {
    FailWith(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

bool CLoopbackHttpServer::ReceiveRequest(std::string& url, int timeoutMs) {
  if (!listener_) return FailWith(WSAENOTCONN);
  if (!client_) return ReceiveOnWaitingConnections(url, timeoutMs);

  // The connection of a request that was taken and not cleared goes on being read, within the same time-out.
  const ULONGLONG start = GetTickCount64();
  if (!WaitReadable(client_.Get(), timeoutMs)) return false;
  while (true) {
    if (!ReceiveChunk()) return false;
    // What follows the head (a body, or a pipelined request) is not ours to read.
    const size_t end = request_.find(kEndOfHead);
    if (end != std::string::npos && end <= kMaxRequestHead) {
      return ParseRequest(std::string_view(request_).substr(0, end + kEndOfHead.size()), url);
    }
    if (request_.size() > kMaxRequestHead) {
      CloseClient();
      return FailWith(ERROR_INVALID_DATA);
    }
    if (!WaitReadable(client_.Get(), timeoutMs < 0 ? -1 : static_cast<int>(RemainingMs(start, timeoutMs)))) {
      return false;
    }
  }
}

// A browser may open connections ahead of need and leave them silent, or send on one slowly: every connection is
// read as it sends, and the first whole head wins.
bool CLoopbackHttpServer::ReceiveOnWaitingConnections(std::string& url, int timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  const std::array events = {readiness_.Get(), cancelled_.Get()};
  while (true) {
    // Reset before looking, so that whatever arrives in between still wakes the wait below.
    WSAResetEvent(events[0]);
    if (WaitForSingleObject(events[1], 0) == WAIT_OBJECT_0) return FailWith(WSAENOTCONN);
    AcceptWaitingConnections();

    const ULONGLONG now = GetTickCount64();
    DWORD untilPatienceEnds = INFINITE;
    for (size_t i = 0; i < waiting_.size();) {
      Waiting& connection = waiting_[i];
      const Progress progress = ReadWaiting(connection);
      if (progress == Progress::Complete) {
        client_ = std::move(connection.socket);
        request_ = std::move(connection.head);
        waiting_.erase(waiting_.begin() + static_cast<ptrdiff_t>(i));
        const size_t end = request_.find(kEndOfHead);
        return ParseRequest(std::string_view(request_).substr(0, end + kEndOfHead.size()), url);
      }
      const ULONGLONG age = now - connection.acceptedAt;
      if (progress == Progress::Incomplete && age < kHeadPatienceMs) {
        untilPatienceEnds = std::min(untilPatienceEnds, static_cast<DWORD>(kHeadPatienceMs - age));
        ++i;
        continue;
      }
      shutdown(connection.socket.Get(), SD_BOTH);
      waiting_.erase(waiting_.begin() + static_cast<ptrdiff_t>(i));
      // The browser gave up on this connection; the caller may wait for its next one.
      if (progress == Progress::Closed) return FailWith(WSAETIMEDOUT);
      if (progress == Progress::Oversized) return FailWith(ERROR_INVALID_DATA);
    }

    if (IsTimedOut(start, timeoutMs)) return FailWith(WSAETIMEDOUT);
    const DWORD remaining = std::min(timeoutMs < 0 ? INFINITE : RemainingMs(start, timeoutMs), untilPatienceEnds);
    if (WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, remaining) == WAIT_FAILED) {
      return false;
    }
  }
}

void CLoopbackHttpServer::AcceptWaitingConnections() {
  // The listener is non-blocking: accept ends the loop when no connection is left. A failure concerns that one
  // connection only.
  while (UniqueSocket accepted{accept(listener_.Get(), nullptr, nullptr)}) {
    if (waiting_.size() >= kMaxWaitingConnections) {
      shutdown(waiting_.front().socket.Get(), SD_BOTH);
      waiting_.erase(waiting_.begin());
    }
    waiting_.push_back({std::move(accepted), {}, GetTickCount64()});
  }
}

CLoopbackHttpServer::Progress CLoopbackHttpServer::ReadWaiting(Waiting& connection) {
  std::array<char, kChunkSize> buffer;
  const int count = recv(connection.socket.Get(), buffer.data(), kChunkSize, 0);
  if (count == 0) return Progress::Closed;
  if (count < 0) return WSAGetLastError() == WSAEWOULDBLOCK ? Progress::Incomplete : Progress::Closed;
  connection.head.append(buffer.data(), count);
  const size_t end = connection.head.find(kEndOfHead);
  if (end != std::string::npos && end <= kMaxRequestHead) return Progress::Complete;
  return connection.head.size() > kMaxRequestHead ? Progress::Oversized : Progress::Incomplete;
}

bool CLoopbackHttpServer::WaitReadable(SOCKET socket, int timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  const std::array events = {readiness_.Get(), cancelled_.Get()};
  while (true) {
    // Reset before looking, so that data arriving in between still wakes the wait below.
    WSAResetEvent(events[0]);
    if (WaitForSingleObject(events[1], 0) == WAIT_OBJECT_0) return FailWith(WSAENOTCONN);
    const std::optional<bool> readable = PollReadable(socket);
    if (!readable) return FailWithSocketError();
    if (*readable) return true;
    if (IsTimedOut(start, timeoutMs)) return FailWith(WSAETIMEDOUT);

    const DWORD remaining = timeoutMs < 0 ? INFINITE : RemainingMs(start, timeoutMs);
    if (WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, remaining) == WAIT_FAILED) {
      return false;
    }
  }
}

std::optional<bool> CLoopbackHttpServer::PollReadable(SOCKET socket) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket, &readable);
  timeval now = {};
  const int ready = select(0, &readable, nullptr, nullptr, &now);
  if (ready == SOCKET_ERROR) return std::nullopt;
  return ready > 0;
}

bool CLoopbackHttpServer::IsTimedOut(ULONGLONG start, int timeoutMs) {
  return timeoutMs >= 0 && GetTickCount64() - start >= static_cast<ULONGLONG>(timeoutMs);
}

bool CLoopbackHttpServer::ReceiveChunk() {
  std::array<char, kChunkSize> buffer;
  const int count = recv(client_.Get(), buffer.data(), kChunkSize, 0);
  if (count <= 0) {
    // The browser gave up on this connection; the caller may wait for its next one.
    shutdown(client_.Get(), SD_BOTH);
    client_.Reset();
    return FailWith(WSAETIMEDOUT);
  }
  request_.append(buffer.data(), count);
  return true;
}

bool CLoopbackHttpServer::ParseRequest(std::string_view head, std::string& url) {
  head = Trimmed(head);
  const size_t lineEnd = head.find('\n');
  const std::string_view requestLine = head.substr(0, lineEnd);
  const std::string_view headers = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 1);

  const auto methodAndRest = SplitAtBlank(requestLine);
  if (!methodAndRest) return FailWith(ERROR_INVALID_DATA);
  const auto targetAndVersion = SplitAtBlank(methodAndRest->second);
  if (!targetAndVersion) return FailWith(ERROR_INVALID_DATA);

  std::string target(Trimmed(targetAndVersion->first));
  const std::string_view host = GetHeaderValueOrEmpty(headers, "host");
  if (target.starts_with('/') && !host.empty()) target = "http://" + std::string(host) + target;

  const std::lock_guard lock(lastRequestLock_);
  method_ = methodAndRest->first;
  version_ = targetAndVersion->second;
  url_ = target;
  url = target;
  return true;
}

bool CLoopbackHttpServer::SendResponse(std::string_view statusCode, std::string_view contentType,
                                       std::string_view content) {
  if (HasLineBreak(statusCode) || HasLineBreak(contentType)) return FailWith(ERROR_INVALID_PARAMETER);
  if (content.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return FailWith(ERROR_INVALID_PARAMETER);
  if (!client_) return FailWith(WSAENOTCONN);

  std::string response;
  response.reserve(512 + content.size());
  {
    const std::lock_guard lock(lastRequestLock_);
    response.append(version_);
  }
  // The reason phrase is always "OK": clients read the code.
  response.append(" ").append(statusCode).append(" OK\r\n");
  response.append("Content-Type: ").append(contentType).append(kCrlf);
  response.append("Connection: close\r\n");
  response.append(FormatString("Content-Length: %zu\r\n", content.size()));
  response.append(kCrlf).append(content);
  return SendAll(response);
}

bool CLoopbackHttpServer::SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const int count = send(client_.Get(), bytes.data(), static_cast<int>(bytes.size()), 0);
    if (count > 0) {
      bytes.remove_prefix(count);
      continue;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) return FailWithSocketError();
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(client_.Get(), &writable);
    timeval patience = {kSendTimeoutMs / 1000, 0};
    const int ready = select(0, nullptr, &writable, nullptr, &patience);
    if (ready == SOCKET_ERROR) return FailWithSocketError();
    if (ready == 0) return FailWith(WSAETIMEDOUT);
  }
  return true;
}

std::string CLoopbackHttpServer::GetRequestUrl() const {
  const std::lock_guard lock(lastRequestLock_);
  return url_;
}

void CLoopbackHttpServer::CloseClient() {
  if (!client_) return;
  shutdown(client_.Get(), SD_BOTH);
  client_.Reset();
  request_.clear();
  const std::lock_guard lock(lastRequestLock_);
  method_.clear();
  version_.clear();
  url_.clear();
}

void CLoopbackHttpServer::CloseAll() {
  waiting_.clear();
  client_.Reset();
  listener_.Reset();
}
