#include "delivery/session.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "foundation/format.h"

CSmtp::CSmtp() : lastUseTime_(std::time(nullptr)), connector_(*this) {}

CSmtp::~CSmtp() { Close(); }

void CSmtp::Attach(SessionListener* listener, std::atomic<uint32_t>* abortWord) {
  listener_ = listener;
  abortWord_ = abortWord;
}

bool CSmtp::IsTerminated() {
  if (terminated_) return true;
  if (!abortWord_ || abortWord_->load(std::memory_order_relaxed) == 0) return false;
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
  tlsUp_ = 0;
  messageCount_ = 0;
  connectionOpen_ = 0;
  connectionBroken_ = false;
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

CSmtp::Wait CSmtp::WaitForSocket(Direction direction, Clock::time_point start,
                                 std::optional<std::chrono::seconds> limit) {
  // The abort word is looked at between slices of at most this long.
  constexpr auto kSlice = std::chrono::milliseconds(10);
  const auto deadline =
      std::min(start + limit.value_or(WaitSeconds()), stepDeadline_.value_or(Clock::time_point::max()));
  // A deadline already passed fails the wait even when the socket is ready: a peer that feeds a step a byte at a time
  // must not keep it going.
  const SOCKET socket = connector_.Socket();
  lastWaitTimedOut_ = false;
  for (;;) {
    if (IsTerminated()) return Wait::Aborted;
    const auto now = Clock::now();
    if (now > deadline) {
      lastWaitTimedOut_ = true;
      return Wait::TimedOut;
    }
    const auto slice = std::min<Clock::duration>(kSlice, deadline - now);
    timeval wait{0, static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(slice).count())};

    fd_set sockets;
    FD_ZERO(&sockets);
    FD_SET(socket, &sockets);
    // A non-blocking connect that fails shows in the exception set; on a connected socket that set means urgent
    // data, which is no concern of the session's.
    fd_set failures;
    FD_ZERO(&failures);
    FD_SET(socket, &failures);
    const bool reading = direction == Direction::Read;
    const bool connecting = direction == Direction::Connect;
    const int ready =
        select(0, reading ? &sockets : nullptr, reading ? nullptr : &sockets, connecting ? &failures : nullptr, &wait);
    if (ready == SOCKET_ERROR) return Wait::Failed;
    if (ready == 0) continue;
    if (connecting && FD_ISSET(socket, &failures)) return Wait::Failed;
    return Wait::Ready;
  }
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
