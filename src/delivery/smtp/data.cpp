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
    const size_t end = text.find('\n');
    const bool hasLineEnd = end != std::string_view::npos;
    const std::string_view line = hasLineEnd ? text.substr(0, end + 1) : text;
    text.remove_prefix(line.size());

    if (dropping && IsContinuation(line)) continue;
    dropping = false;
    if (inHeaders) {
      // Every Bcc field goes, with its continuation lines: the recipients must not learn of one another.
      if (StartsWithNoCase(line, "bcc:")) {
        dropping = true;
        continue;
      }
      if (line == "\r\n" || line == "\n") inHeaders = false;
    }

    if (!flushBefore(line.size())) return false;
    if (line.front() == '.') {
      buffer += '.';
      ++total;
    }
    if (!hasLineEnd) {
      buffer += line;
    } else if (line.size() >= 2 && line[line.size() - 2] == '\r') {
      buffer += line;
    } else {
      buffer.append(line.substr(0, line.size() - 1)).append("\r\n");
      ++total;
    }
  }

  buffer += kEndOfData;
  if (!SendBytes(buffer)) return false;

  FireSending(total, total);
  ++messageCount_;
  errorPrefix_ = ErrorPrefix::DataConfirmation;
  LogCommand(FormatString("[DATA Stream %lld]\r\n.\r\n", static_cast<long long>(total)));
  if (!ExpectReply('2')) return false;
  SetResult(ResultCode::Success, {});
  return true;
}
