// Command lines out, reply lines in (RFC 5321, section 4.2), with the abort word and the time-out beneath every wait.
#include <algorithm>

#include "delivery/session.h"
#include "foundation/text.h"

namespace {

// The most that one send is given. Each send is a call into the system that costs far more than its bytes, so the
// DATA stream and the TLS layer hand over writes of 256 KiB and a little more; the socket takes what its buffers
// hold and says how much, and the rest waits for the next round.
constexpr size_t kSendPiece = 1024 * 1024;
constexpr size_t kReceivePiece = 8195;
// A reply, all its lines together, is never longer than this. RFC 5321 allows 512 bytes a line, and the longest
// EHLO replies have a few dozen lines; a peer that sends more is not a mail server.
constexpr size_t kMaxReplyLength = 65536;
// How much of a stray reply is read and quoted.
constexpr size_t kStrayLook = 512;

constexpr std::string_view kMaskedSecret = "******";

}  // namespace

bool CSmtp::SendCommand(std::string_view text) {
  if (!NothingUnanswered()) return false;
  LogCommand(text);
  FireSendCommand(text);
  return SendString(text);
}

bool CSmtp::SendCommandGroup(const std::vector<std::string>& commands) {
  if (!NothingUnanswered()) return false;
  std::string group;
  for (const std::string& command : commands) {
    LogCommand(command);
    FireSendCommand(command);
    group += command;
  }
  return SendString(group);
}

bool CSmtp::SendSecretLine(std::string_view text) {
  if (!NothingUnanswered()) return false;
  LogCommand(kMaskedSecret);
  FireSendCommand(LogLevel == 2 ? kMaskedSecret : text);
  return SendString(text);
}

bool CSmtp::NothingUnanswered() {
  // What the server sent before this command answers no command of ours: taken for the reply to this one, it would
  // make a refusal look like an acceptance. Whatever has arrived is read now, without waiting; under TLS the records
  // that have arrived whole are decrypted.
  if (receiveBuffer_.empty() && connector_.IsOpen()) {
    if (tlsUp_) {
      if (!VKSSLRecvArrived(tls_, connector_.Socket(), receiveBuffer_)) {
        connectionBroken_ = true;
        if (!terminated_) errorText_ = "VKSSLRecv failed.";
        return false;
      }
    } else {
      ReceiveWaiting(receiveBuffer_, kStrayLook);
    }
  }
  if (receiveBuffer_.empty()) return true;
  connectionBroken_ = true;
  const std::string stray = receiveBuffer_.substr(0, std::min<size_t>(receiveBuffer_.size(), kStrayLook));
  LogServerLine(stray);
  errorText_ = "The server sent a reply before the command that it could answer was sent: " + stray;
  receiveBuffer_.clear();
  return false;
}

bool CSmtp::SendBytes(std::string_view bytes) {
  if (!tlsUp_) {
    if (SendAll(bytes)) return true;
  } else {
    if (VKSSLSend(tls_, connector_.Socket(), bytes)) return true;
    if (!terminated_) errorText_ = "VKSSL failed to encrypt and send data.";
  }
  connectionBroken_ = true;
  return false;
}

bool CSmtp::SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    if (IsTerminated()) return false;
    if (!connector_.IsOpen()) {
      SetLastError(WSAECONNRESET);
      WSASetLastError(WSAECONNRESET);
      SetSystemError(WSAECONNRESET, "Failed to send data");
      return false;
    }
    const int piece = static_cast<int>(std::min(bytes.size(), kSendPiece));
    const int sent = send(connector_.Socket(), bytes.data(), piece, 0);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    const int error = sent == 0 ? 0 : WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
      SetSystemError(static_cast<DWORD>(error), "Failed to send data");
      return false;
    }
    // The peer's window is full: wait until it takes more, for at most the time-out since it last took any.
    switch (WaitForSocket(Direction::Write, Clock::now())) {
      case Wait::Ready: break;
      case Wait::Aborted: return false;
      case Wait::TimedOut:
        SetLastError(WSAETIMEDOUT);
        WSASetLastError(WSAETIMEDOUT);
        SetSystemError(WSAETIMEDOUT, "Failed to send data");
        return false;
      case Wait::Failed: SetSystemError(0, "Failed to send data"); return false;
    }
  }
  return true;
}

int CSmtp::ReceiveWithTimeout() { return ReceiveInto(receiveBuffer_, kReceivePiece); }

bool CSmtp::ReceiveRaw() {
  if (!connector_.IsOpen()) {
    WSASetLastError(WSAECONNRESET);
    return false;
  }
  if (tlsUp_ ? TlsReceive() : ReceiveWithTimeout() > 0) return true;
  connectionBroken_ = true;
  return false;
}

bool CSmtp::ReadLine(std::string& line) {
  line.clear();
  size_t searched = 0;
  for (;;) {
    if (const size_t end = receiveBuffer_.find('\n', searched); end != std::string::npos) {
      line.assign(receiveBuffer_, 0, end + 1);
      receiveBuffer_.erase(0, end + 1);
      return true;
    }
    searched = receiveBuffer_.size();
    if (searched > kMaxReplyLength) {
      connectionBroken_ = true;
      WSASetLastError(WSAEMSGSIZE);
      return false;
    }
    if (!ReceiveRaw()) return false;
  }
}

void CSmtp::ReadFailure() {
  connectionBroken_ = true;
  DWORD code = static_cast<DWORD>(WSAGetLastError());
  if (code == 0) code = GetLastError();
  if (code == 0) code = WSAECONNRESET;
  SetSystemError(code, "Failed to read response from server");
  WriteLog(errorText_);
}

bool CSmtp::ReadResponse(SmtpReply& reply) {
  const Step step(*this);
  reply.code.clear();
  reply.text.clear();
  std::string line;
  for (;;) {
    if (!ReadLine(line)) {
      ReadFailure();
      return false;
    }
    LogServerLine(line);
    if (IsTerminated()) return false;

    const size_t separator = line.find_first_of("- ");
    if (separator == std::string::npos) {
      // A bare code such as "354" with nothing after it.
      reply.code = Trimmed(line, " \r\n\t");
      reply.text = line;
      errorText_ = line;
      const bool valid = reply.code.size() >= 3 && reply.code[0] >= '2' && reply.code[0] <= '5';
      if (!valid) reply.code = "500";
      FireServerRespond(reply.text);
      return valid;
    }

    reply.text += line;
    if (reply.text.size() > kMaxReplyLength) {
      WSASetLastError(WSAEMSGSIZE);
      ReadFailure();
      return false;
    }
    if (line[separator] == ' ') {
      reply.code = line.substr(0, separator);
      FireServerRespond(reply.text);
      return true;
    }
  }
}

bool CSmtp::ReadResponseExpect(char digit, SmtpReply& reply) {
  if (!ReadResponse(reply)) return false;
  if (!reply.code.empty() && reply.code[0] == digit) return true;
  SetServerSays(reply);
  return false;
}

bool CSmtp::ExpectReply(char digit) {
  SmtpReply reply;
  return ReadResponseExpect(digit, reply);
}

bool CSmtp::ReadGreeting() { return ExpectReply('2'); }
