// The message text as the DATA stream (RFC 5321, section 4.5.2): CRLF line ends, leading dots doubled, Bcc headers
// left out, in pieces of about 8000 bytes with a progress event after each.
#include "delivery/session.h"
#include "foundation/date_text.h"
#include "foundation/format.h"
#include "foundation/text.h"

namespace {

constexpr size_t kChunk = 8000;
constexpr std::string_view kEndOfData = "\r\n.\r\n";

bool IsContinuation(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// One line of the text as it stands, and its content without the line end.
struct TextLine {
  std::string_view whole;
  std::string_view content;
  bool ended = false;
  bool endsInCrlf = false;
};

// A line ends at LF, and also at a CR that no LF follows: a receiver may take either for a line end, so neither may
// hide a "." line from the dot-stuffing, and both go out as CRLF (RFC 5321, sections 2.3.8 and 4.1.1.4).
TextLine NextLine(std::string_view text) {
  const size_t end = FindEither(text, '\r', '\n');
  if (end == std::string_view::npos) return {text, text, false, false};
  if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
    return {text.substr(0, end + 2), text.substr(0, end), true, true};
  return {text.substr(0, end + 1), text.substr(0, end), true, false};
}

}  // namespace

std::string CSmtp::BuildReceivedHeader() const {
  const std::string name = GetHeloName();
  return FormatString("Received: from %s ([127.0.0.1]) by %s ([127.0.0.1])\r\n  with SMTPD32; %s\r\n", name.c_str(),
                      name.c_str(), FormatRfc822Date().c_str());
}

bool CSmtp::SendData(std::string_view text, bool addReceivedLine) {
  SetResult(ResultCode::Data, ErrorPrefix::DataStream);
  int64_t total = static_cast<int64_t>(text.size() + kEndOfData.size());
  int64_t sent = 0;
  FireSending(0, total);

  std::string buffer;
  buffer.reserve(kChunk + 192);
  if (addReceivedLine) buffer = BuildReceivedHeader();

  auto flushBefore = [&](size_t adding) {
    if (buffer.empty() || buffer.size() + adding <= kChunk) return true;
    if (!SendBytes(buffer)) return false;
    sent += static_cast<int64_t>(buffer.size());
    FireSending(sent, total);
    buffer.clear();
    return true;
  };

  bool inHeaders = true;
  bool dropping = false;
  while (!text.empty()) {
    const TextLine line = NextLine(text);
    text.remove_prefix(line.whole.size());

    if (dropping && IsContinuation(line.whole)) continue;
    dropping = false;
    if (inHeaders) {
      // Every Bcc field goes, with its continuation lines: the recipients must not learn of one another.
      if (StartsWithNoCase(line.whole, "bcc:")) {
        dropping = true;
        continue;
      }
      if (line.ended && line.content.empty()) inHeaders = false;
    }

    if (!flushBefore(line.whole.size())) return false;
    if (line.whole.front() == '.') {
      buffer += '.';
      ++total;
    }
    if (line.endsInCrlf || !line.ended) {
      buffer += line.whole;
    } else {
      buffer.append(line.content).append("\r\n");
      ++total;
    }
  }

  buffer += kEndOfData;
  if (!NothingUnanswered() || !SendBytes(buffer)) return false;

  FireSending(total, total);
  ++messageCount_;
  errorPrefix_ = ErrorPrefix::DataConfirmation;
  LogCommand(FormatString("[DATA Stream %lld]\r\n.\r\n", static_cast<long long>(total)));
  if (!ExpectReply('2')) return false;
  SetResult(ResultCode::Success, {});
  return true;
}
