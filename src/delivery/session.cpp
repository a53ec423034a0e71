#include "delivery/session.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <new>

#include "foundation/format.h"

namespace {

// How long a read waits for a socket that was only seen empty before it makes a read that tells an empty socket from
// a closed one.
constexpr std::chrono::milliseconds kFirstLook{100};

}  // namespace

CSmtp::CSmtp()
    : lastUseTime_(std::time(nullptr)), connector_(*this), socketEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  if (!socketEvent_) throw std::bad_alloc();
}

CSmtp::~CSmtp() { Close(); }

void CSmtp::Attach(SessionListener* listener, const AbortSignal* abort) {
  listener_ = listener;
  abortWord_ = abort;
}

bool CSmtp::IsTerminated() {
  if (terminated_) return true;
  if (!abortWord_ || !abortWord_->IsRaised()) return false;
  errorText_ = kTerminatedText;
  WriteLog(kTerminatedText);
  terminated_ = true;
  return true;
}

ResultCode CSmtp::GetErrorCode() const { return terminated_ ? ResultCode::Terminated : resultCode_; }

std::string CSmtp::GetErrorDescription() const {
  std::string description = errorPrefix_;
  description += terminated_ ? std::string_view(kTerminatedText) : std::string_view(errorText_);
  return description;
}

void CSmtp::SetSystemError(DWORD code, std::string_view context) {
  if (code == 0) code = GetLastError();
  if (code == 0) code = static_cast<DWORD>(WSAGetLastError());
  if (code == 0) code = ERROR_INVALID_FLAGS;  // 1004, when nothing better is known
  std::string text(context);
  if (!text.empty()) text += "; ";
  text += FormatString("%08x", static_cast<unsigned>(code));
  if (const std::string message = SystemMessage(code); !message.empty()) text.append(" ").append(message);
  errorText_ = std::move(text);
}

void CSmtp::Close() {
  FreeTls();
  connector_.Close();
  received_ = Received::Unknown;
  tlsUp_ = 0;
  messageCount_ = 0;
  connectionOpen_ = 0;
  connectionBroken_ = false;
  resetOwed_ = false;
  receiveBuffer_.clear();
  logFile_.Close();
  logFileOpened_.clear();
}

uint32_t CSmtp::TimeoutFromSeconds(int64_t seconds) {
  constexpr int64_t kLargest = std::numeric_limits<uint32_t>::max() / 1000;
  return static_cast<uint32_t>(std::clamp<int64_t>(seconds, 0, kLargest) * 1000);
}

void CSmtp::SetResult(ResultCode code, std::string_view prefix) {
  resultCode_ = code;
  errorPrefix_ = prefix;
}

void CSmtp::SetServerSays(const SmtpReply& reply) { errorText_ = "Server says: " + reply.text; }

CSmtp::Clock::time_point CSmtp::WaitDeadline(Clock::time_point start, std::optional<std::chrono::seconds> limit) const {
  return std::min(start + limit.value_or(WaitSeconds()), stepDeadline_.value_or(Clock::time_point::max()));
}

bool CSmtp::WatchSocket() {
  if (connector_.Watched()) return true;
  // Readiness in every direction sets the one event; whoever wakes tries its operation again and waits anew when
  // the socket still cannot take it.
  if (WSAEventSelect(connector_.Socket(), socketEvent_.Get(), FD_READ | FD_WRITE | FD_CLOSE | FD_CONNECT) != 0)
    return false;
  connector_.SetWatched();
  received_ = Received::Unknown;
  return true;
}

CSmtp::Wait CSmtp::WaitForSocket(Direction direction, Clock::time_point start,
                                 std::optional<std::chrono::seconds> limit) {
  const auto deadline = WaitDeadline(start, limit);
  lastWaitTimedOut_ = false;
  if (!WatchSocket()) return Wait::Failed;
  // The abort first, so that it wins over a socket that is ready at the same moment.
  HANDLE events[2] = {};
  DWORD count = 0;
  if (abortWord_) events[count++] = abortWord_->Event();
  const DWORD socketIndex = count;
  events[count++] = socketEvent_.Get();
  for (;;) {
    if (IsTerminated()) return Wait::Aborted;
    // A deadline already passed fails the wait even when the socket is ready: a peer that feeds a step a byte at a
    // time must not keep it going.
    const auto now = Clock::now();
    if (now > deadline) {
      lastWaitTimedOut_ = true;
      return Wait::TimedOut;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const bool firstLook =
        direction == Direction::Read && (received_ == Received::Quiet || received_ == Received::Drained);
    const auto milliseconds =
        static_cast<DWORD>(std::min<int64_t>(left, firstLook ? kFirstLook.count() : INFINITE - 1));
    const DWORD woken = WaitForMultipleObjects(count, events, FALSE, milliseconds);
    if (woken == WAIT_TIMEOUT) {
      if (!firstLook) continue;
      // Nothing in the first look: the read that follows says whether the socket is empty or closed.
      received_ = Received::Unknown;
      return Wait::Ready;
    }
    if (woken != WAIT_OBJECT_0 + socketIndex) {
      if (woken == WAIT_FAILED) return Wait::Failed;
      continue;  // the abort: seen at the top
    }
    // The event is taken: what it announced must be looked for before the next wait.
    received_ = Received::Unknown;
    if (direction != Direction::Connect) return Wait::Ready;
    WSANETWORKEVENTS happened{};
    if (WSAEnumNetworkEvents(connector_.Socket(), nullptr, &happened) != 0) return Wait::Failed;
    if ((happened.lNetworkEvents & FD_CONNECT) == 0) continue;
    if (const int error = happened.iErrorCode[FD_CONNECT_BIT]; error != 0) {
      WSASetLastError(error);
      return Wait::Failed;
    }
    return Wait::Ready;
  }
}

int CSmtp::ReceiveInto(std::string& into, size_t most, std::optional<std::chrono::seconds> limit) {
  const auto start = Clock::now();
  for (;;) {
    if (IsTerminated()) return -1;
    // Read first: a socket that was found empty, with no wake since, is waited for at once.
    if (received_ == Received::Unknown) {
      if (Clock::now() > WaitDeadline(start, limit)) {
        lastWaitTimedOut_ = true;
        SetLastError(WSAETIMEDOUT);
        WSASetLastError(WSAETIMEDOUT);
        return -1;
      }
      const size_t held = into.size();
      into.resize(held + most);
      const int count = recv(connector_.Socket(), into.data() + held, static_cast<int>(most), 0);
      into.resize(held + static_cast<size_t>(std::max(count, 0)));
      if (count > 0 && static_cast<size_t>(count) < most) received_ = Received::Drained;
      if (count != SOCKET_ERROR) return count;
      if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
      received_ = Received::Empty;
    }
    switch (WaitForSocket(Direction::Read, start, limit)) {
      case Wait::Ready: continue;
      case Wait::TimedOut:
        SetLastError(WSAETIMEDOUT);
        WSASetLastError(WSAETIMEDOUT);
        return -1;
      case Wait::Aborted:
      case Wait::Failed: return -1;
    }
  }
}

int CSmtp::ReceiveWaiting(std::string& into, size_t most) {
  if ((received_ != Received::Unknown && received_ != Received::Drained) || !connector_.IsOpen()) return 0;
  // How much the system holds is asked first: it costs less than a read that could only say "would block", the usual
  // answer. A close shows as nothing here and is left, as below, for the read that waits for the reply.
  u_long arrived = 0;
  if (ioctlsocket(connector_.Socket(), FIONREAD, &arrived) == 0 && arrived == 0) {
    received_ = Received::Quiet;
    return 0;
  }
  const size_t held = into.size();
  into.resize(held + most);
  const int count = recv(connector_.Socket(), into.data() + held, static_cast<int>(most), 0);
  into.resize(held + static_cast<size_t>(std::max(count, 0)));
  if (count > 0) return count;
  if (count == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
    received_ = Received::Empty;
    return 0;
  }
  // A close or an error is left for the read that waits for the reply, which reports it.
  return 0;
}

void CSmtp::FireConnected() {
  if (listener_ && !IsTerminated()) listener_->OnConnected();
}

void CSmtp::FireAuthenticated() {
  if (listener_ && !IsTerminated()) listener_->OnAuthenticated();
}

void CSmtp::FireSending(int64_t sent, int64_t total) {
  if (listener_ && !IsTerminated()) listener_->OnSending(sent, std::max(sent, total));
}

void CSmtp::FireClosed() {
  if (listener_ && !IsTerminated()) listener_->OnClosed();
}

void CSmtp::FireError() {
  if (!listener_ || IsTerminated()) return;
  listener_->OnError(static_cast<int>(GetErrorCode()), GetErrorDescription());
  listener_->OnClosed();
}

void CSmtp::FireBeforeConnect() {
  if (!listener_ || IsTerminated()) return;
  ConnectTarget target{ServerAddr, UserName, Password, ServerPort, ConnectType > 0};
  listener_->OnBeforeConnect(target);
  ServerAddr = std::move(target.server);
  UserName = std::move(target.user);
  Password = std::move(target.password);
  ServerPort = target.port;
  if (target.ssl && ConnectType == static_cast<uint32_t>(TlsMode::Plain)) {
    ConnectType = static_cast<uint32_t>(TlsMode::TryTls);
  }
}

void CSmtp::FireSendCommand(std::string_view text) {
  if (listener_ && !IsTerminated()) listener_->OnSendCommand(text);
}

void CSmtp::FireServerRespond(std::string_view text) {
  if (listener_ && !IsTerminated()) listener_->OnServerRespond(text);
}
