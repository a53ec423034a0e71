// The envelope of one message (RFC 5321, section 3.3), one command at a time or pipelined (RFC 2920), with delivery
// status notifications (RFC 3461); and RSET and QUIT.
#include <algorithm>
#include <optional>
#include <utility>

#include "delivery/session.h"
#include "foundation/format.h"
#include "foundation/text.h"
#include "message/message.h"

namespace {

// The NOTIFY parameter of the DSN bits, or an empty text for none.
std::string NotifyParameter(int32_t bits) {
  if (bits < 1) return {};
  if ((bits & DsnFlag::Never) != 0) return "NOTIFY=NEVER";
  std::string words;
  for (const auto& [bit, word] : {std::pair{DsnFlag::Success, "SUCCESS"}, std::pair{DsnFlag::Failure, "FAILURE"},
                                  std::pair{DsnFlag::Delay, "DELAY"}}) {
    if ((bits & bit) == 0) continue;
    if (!words.empty()) words += ',';
    words += word;
  }
  return words.empty() ? std::string() : "NOTIFY=" + words;
}

// The address as xtext (RFC 3461, section 4), or nothing for one that is not ASCII: the rfc822 type holds ASCII
// alone, and ORCPT is optional.
std::optional<std::string> Xtext(std::string_view address) {
  std::string text;
  for (const char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x7E) return std::nullopt;
    if (byte < 0x21 || byte == '+' || byte == '=') {
      text += FormatString("+%02X", byte);
    } else {
      text += c;
    }
  }
  return text;
}

// Whether the address can stand in a MAIL or RCPT command as it is (RFC 5321, section 4.1.2): no control
// character anywhere, and a blank or an angle bracket only inside a quoted local part, where they cannot end the
// path and start a parameter of their own.
bool IsPathSafe(std::string_view address) {
  bool quoted = false;
  for (size_t i = 0; i < address.size(); ++i) {
    const auto byte = static_cast<unsigned char>(address[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (quoted && byte == '\\') {
      ++i;
      if (i == address.size() || static_cast<unsigned char>(address[i]) < 0x20) return false;
      continue;
    }
    if (byte == '"' && (quoted || i == 0)) {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (byte == ' ' || byte == '<' || byte == '>')) return false;
  }
  return !quoted;
}

}  // namespace

std::string CSmtp::BuildMailFrom(std::string_view sender) const {
  return WrapEmailAddr != 0
             ? std::string("MAIL FROM:<").append(sender).append(">").append(mailParameters_).append("\r\n")
             : std::string("MAIL FROM:").append(sender).append(mailParameters_).append("\r\n");
}

bool CSmtp::ChooseMailParameters(std::string_view sender, const std::vector<std::string>& recipients,
                                 const TextPieces& content) {
  mailParameters_.clear();
  const bool utf8 = HasCapability("SMTPUTF8");
  if (!IsAscii(sender) && !utf8) {
    SetResult(ResultCode::Sender, ErrorPrefix::Sender);
    errorText_ = "The server does not offer SMTPUTF8, which the sender address needs: " + std::string(sender);
    return false;
  }
  bool international = !IsAscii(sender);
  for (const std::string& recipient : recipients) {
    if (IsAscii(recipient)) continue;
    if (!utf8) {
      SetResult(ResultCode::Recipients, ErrorPrefix::Recipients);
      errorText_ = "The server does not offer SMTPUTF8, which the recipient address needs: " + recipient;
      return false;
    }
    international = true;
  }
  // 8-bit text in the header block may go only with SMTPUTF8 (RFC 6531, section 3.2; RFC 6532), 8-bit content only
  // with 8BITMIME (RFC 6152, section 3); content that needs what the server lacks is never sent undeclared.
  const EightBitContent eightBit = FindEightBit(content);
  if (eightBit.header && !utf8) {
    SetResult(ResultCode::Data, ErrorPrefix::Data);
    errorText_ = "The server does not offer SMTPUTF8, which the 8-bit text in the message's header needs.";
    return false;
  }
  const bool eightBitMime = HasCapability("8BITMIME");
  if (eightBit.body && !eightBitMime) {
    SetResult(ResultCode::Data, ErrorPrefix::Data);
    errorText_ = "The server does not offer 8BITMIME, which the 8-bit content of the message needs.";
    return false;
  }
  // A server that offers SMTPUTF8 takes 8-bit content too (RFC 6531, section 3.1), but says so only with 8BITMIME.
  if ((eightBit.header || eightBit.body) && eightBitMime) mailParameters_ += " BODY=8BITMIME";
  if (international || eightBit.header) mailParameters_ += " SMTPUTF8";
  return true;
}

EightBitContent FindEightBit(const TextPieces& text) {
  const size_t headerEnd = std::min(text.Find("\r\n\r\n"), text.size());
  EightBitContent found;
  size_t start = 0;
  for (const TextPieces::Piece& piece : text.Pieces()) {
    const std::string_view bytes = piece.text;
    // Lines known to be 7-bit need no look.
    if (!piece.crlfLines) {
      const size_t split = std::clamp(headerEnd, start, start + bytes.size()) - start;
      found.header = found.header || !IsAscii(bytes.substr(0, split));
      found.body = found.body || !IsAscii(bytes.substr(split));
    }
    start += bytes.size();
  }
  return found;
}

std::string CSmtp::BuildRcptTo(std::string_view address, int32_t dsnBits) {
  const size_t at = address.rfind('@');
  recipientDomain_ = at == std::string_view::npos ? std::string() : std::string(address.substr(at + 1));

  const bool plain = !serverDsn_ && IgnoreDeliveryNotificationError != 0;
  const std::string notify = plain ? std::string() : NotifyParameter(dsnBits);
  if (notify.empty()) {
    return WrapEmailAddr != 0 ? std::string("RCPT TO:<").append(address).append(">\r\n")
                              : std::string("RCPT TO:").append(address).append("\r\n");
  }
  std::string command = std::string("RCPT TO:<").append(address).append("> ").append(notify);
  if (const std::optional<std::string> original = Xtext(address)) command.append(" ORCPT=rfc822;").append(*original);
  return command.append("\r\n");
}

bool CSmtp::AddressesAreSafe(std::string_view sender, const std::vector<std::string>& recipients) {
  // A line break would end the command early and let the rest of the address pass for a command of its own.
  if (HasLineBreak(sender)) {
    SetResult(ResultCode::Sender, ErrorPrefix::Sender);
    errorText_ = "The sender address holds a line break.";
    return false;
  }
  for (const std::string& recipient : recipients) {
    if (!HasLineBreak(recipient)) continue;
    SetResult(ResultCode::Recipients, ErrorPrefix::Recipients);
    errorText_ = "A recipient address holds a line break.";
    return false;
  }
  // Without WrapEmailAddr the caller gives the brackets, around the address.
  const auto path = [this](std::string_view address) {
    if (WrapEmailAddr == 0 && address.size() >= 2 && address.front() == '<' && address.back() == '>')
      address = address.substr(1, address.size() - 2);
    return address;
  };
  if (!IsPathSafe(path(sender))) {
    SetResult(ResultCode::Sender, ErrorPrefix::Sender);
    errorText_ = "The sender address holds a blank, an angle bracket or a control character outside quotes.";
    return false;
  }
  for (const std::string& recipient : recipients) {
    if (IsPathSafe(path(recipient))) continue;
    SetResult(ResultCode::Recipients, ErrorPrefix::Recipients);
    errorText_ = "A recipient address holds a blank, an angle bracket or a control character outside quotes: ";
    for (const char c : recipient)
      errorText_ += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
    return false;
  }
  return true;
}

bool CSmtp::SettleOwedReset() {
  if (!std::exchange(resetOwed_, false) || Reset()) return true;
  connectionBroken_ = true;
  return false;
}

bool CSmtp::ExpectMailReply() {
  SmtpReply reply;
  if (!ReadResponse(reply)) return false;
  messageBegun_ = true;
  if (!reply.code.empty() && reply.code[0] == '2') return true;
  SetServerSays(reply);
  return false;
}

bool CSmtp::SendSenderAndRecipients(std::string_view sender, const std::vector<std::string>& recipients,
                                    int32_t dsnBits) {
  if (!AddressesAreSafe(sender, recipients)) return false;

  SetResult(ResultCode::Sender, ErrorPrefix::Sender);
  messageBegun_ = false;
  if (!SettleOwedReset()) return false;
  if (!SendCommand(BuildMailFrom(sender)) || !ExpectMailReply()) return false;

  SetResult(ResultCode::Recipients, ErrorPrefix::Recipients);
  for (const std::string& recipient : recipients) {
    if (!SendCommand(BuildRcptTo(recipient, dsnBits)) || !ExpectReply('2')) return false;
  }
  return true;
}

bool CSmtp::SendEnvelope(std::string_view sender, const std::vector<std::string>& recipients) {
  if (!SendSenderAndRecipients(sender, recipients, DeliveryNotification)) return false;

  SetResult(ResultCode::Data, ErrorPrefix::Data);
  if (!SendCommand("DATA\r\n") || !ExpectReply('3')) return false;

  SetResult(ResultCode::Success, {});
  return true;
}

bool CSmtp::SendEnvelopePipelined(std::string_view sender, const std::vector<std::string>& recipients) {
  if (!AddressesAreSafe(sender, recipients)) return false;

  // The group goes out in one write (RFC 2920, section 3.1), behind the RSET that the last message left owing.
  const bool reset = std::exchange(resetOwed_, false);
  std::vector<std::string> group;
  if (reset) group.emplace_back("RSET\r\n");
  group.push_back(BuildMailFrom(sender));
  for (const std::string& recipient : recipients)
    group.push_back(BuildRcptTo(recipient, DeliveryNotification));
  group.emplace_back("DATA\r\n");
  SetResult(ResultCode::Sender, ErrorPrefix::Sender);
  messageBegun_ = false;
  if (!SendCommandGroup(group)) return false;
  // A refused RSET leaves the state of the connection unknown; the server still answers the rest of the group.
  if (reset && !ExpectReply('2')) {
    connectionBroken_ = true;
    return false;
  }

  // The replies come in the order of the commands (RFC 2920, section 3.1); the first wrong one ends the reading. The
  // replies still owed would be taken for those of later commands, so the connection can carry nothing more.
  const auto expectOwing = [&](char digit) {
    if (ExpectReply(digit)) return true;
    connectionBroken_ = true;
    return false;
  };
  SetResult(ResultCode::Sender, ErrorPrefix::Sender);
  if (!ExpectMailReply()) {
    connectionBroken_ = true;
    return false;
  }
  SetResult(ResultCode::Recipients, ErrorPrefix::Recipients);
  for (size_t i = 0; i < recipients.size(); ++i) {
    if (!expectOwing('2')) return false;
  }
  SetResult(ResultCode::Data, ErrorPrefix::Data);
  if (!ExpectReply('3')) return false;

  SetResult(ResultCode::Success, {});
  return true;
}

bool CSmtp::SendTestEnvelope(std::string_view sender, const std::vector<std::string>& recipients) {
  // A test asks for no notification: nothing is delivered.
  if (!SendSenderAndRecipients(sender, recipients, 0)) return false;
  SetResult(ResultCode::Success, {});
  return true;
}

namespace {

std::string EnvelopeSender(const CSmtpMessage& message) {
  if (!message.ReturnPath.empty()) return message.ReturnPath;
  if (!message.From.address.empty()) return message.From.address;
  return message.From.name;
}

std::vector<std::string> EnvelopeRecipients(const CSmtpMessage& message) {
  std::vector<std::string> recipients;
  for (const CMailAddress& entry : message.To)
    recipients.push_back(entry.address);
  if ((message.SpecialFlags & SpecialFlag::NoCcInEnvelope) == 0) {
    for (const CMailAddress& entry : message.Cc)
      recipients.push_back(entry.address);
  }
  for (const CMailAddress& entry : message.Bcc)
    recipients.push_back(entry.address);
  return recipients;
}

}  // namespace

bool CSmtp::SendEnvelopeFromMessage(const CSmtpMessage& message) {
  const std::string sender = EnvelopeSender(message);
  const std::vector<std::string> recipients = EnvelopeRecipients(message);
  return PIPELINING != 0 && serverPipelining_ ? SendEnvelopePipelined(sender, recipients)
                                              : SendEnvelope(sender, recipients);
}

bool CSmtp::EnvelopeIsAscii(const CSmtpMessage& message) const {
  if (!IsAscii(EnvelopeSender(message))) return false;
  for (const std::string& recipient : EnvelopeRecipients(message))
    if (!IsAscii(recipient)) return false;
  return true;
}

bool CSmtp::ChooseEnvelopeParameters(const CSmtpMessage& message, const TextPieces& content) {
  return ChooseMailParameters(EnvelopeSender(message), EnvelopeRecipients(message), content);
}

bool CSmtp::EnvelopeIsSafe(const CSmtpMessage& message) {
  return AddressesAreSafe(EnvelopeSender(message), EnvelopeRecipients(message));
}

bool CSmtp::HasEnvelopeRecipients(const CSmtpMessage& message) {
  if (!EnvelopeRecipients(message).empty()) return true;
  // DATA without a recipient can only be refused; no server needs troubling to say so.
  SetResult(ResultCode::Recipients, ErrorPrefix::Recipients);
  errorText_ = "No recipient found in current message.";
  return false;
}

bool CSmtp::TestRecipientsFromMessage(const CSmtpMessage& message) {
  return SendTestEnvelope(EnvelopeSender(message), EnvelopeRecipients(message));
}

bool CSmtp::Reset() { return SendCommand("RSET\r\n") && ExpectReply('2'); }

bool CSmtp::ResetOrOweIt() {
  if (PIPELINING != 0 && serverPipelining_) {
    resetOwed_ = true;
    return true;
  }
  return Reset();
}

bool CSmtp::Quit() {
  // A server that is slow to say goodbye is not waited for as long as for a message.
  constexpr uint32_t kQuitTimeout = 15000;
  connectionOpen_ = 0;
  // QUIT ends whatever transaction an owed RSET would have ended.
  resetOwed_ = false;
  if (!SendCommand("QUIT\r\n")) return false;
  const uint32_t timeout = std::exchange(Timeout, kQuitTimeout);
  const bool closing = ExpectReply('2');
  Timeout = timeout;
  if (closing) Close();
  return closing;
}

void CSmtp::QuitKeepingFailure() {
  const ResultCode code = resultCode_;
  std::string prefix = errorPrefix_;
  std::string text = errorText_;
  Quit();
  resultCode_ = code;
  errorPrefix_ = std::move(prefix);
  errorText_ = std::move(text);
}
