// The message text as the DATA stream (RFC 5321, section 4.5.2): CRLF line ends, leading dots doubled, Bcc headers
// left out, in large writes with a progress event after each.
#include <algorithm>

#include "delivery/session.h"
#include "foundation/date_text.h"
#include "foundation/format.h"
#include "foundation/text.h"

namespace {

// Every send costs a call into the system that takes far longer than copying the bytes, so they go in large writes.
constexpr size_t kChunk = 256 * 1024;
// The end mark: its first CRLF is the line end of the last line (RFC 5321, section 4.1.1.4), so a text that ends
// with one gets only the rest.
constexpr std::string_view kEndOfData = "\r\n.\r\n";
constexpr std::string_view kEndOfDataAfterLine = ".\r\n";
constexpr std::string_view kBcc = "bcc:";

bool IsContinuation(char first) { return first == ' ' || first == '\t'; }

// How much of the text, from a line start, is whole lines that end in CRLF and begin with no dot: past the header
// block such lines go as they stand.
size_t OrdinaryLines(std::string_view text) {
  // Every line end before the first that is not CRLF, or before the first leading dot, ends an ordinary line.
  const size_t lastEnd = FindLastByte(text.substr(0, FindBareBreak(text, true)), '\n');
  return lastEnd == std::string_view::npos ? 0 : lastEnd + 1;
}

bool EndsWithLineEnd(const std::vector<TextPieces::Piece>& pieces) {
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    if (!piece->text.empty()) return piece->text.back() == '\n' || piece->text.back() == '\r';
  }
  return true;
}

// Gathers the stream into writes of kChunk bytes. What the text keeps goes from where it stands where a whole write
// of it can; the rest is copied. `sent` and `total` count the message's bytes, not the Received line before them.
class DataWriter {
 public:
  DataWriter(CSmtp& session, int64_t total, std::string receivedLine)
      : session_(session),
        uncounted_(static_cast<int64_t>(receivedLine.size())),
        total_(total),
        buffer_(std::move(receivedLine)) {
    // A small message needs only its own size; a whole chunk would be committed and given back on every send.
    buffer_.reserve(static_cast<size_t>(std::min<int64_t>(total + uncounted_, kChunk)));
  }

  int64_t Total() const { return total_; }
  void Adjust(int64_t bytes) { total_ += bytes; }

  bool Put(std::string_view bytes) {
    while (buffer_.size() + bytes.size() > kChunk) {
      const size_t room = kChunk - buffer_.size();
      buffer_.append(bytes.substr(0, room));
      bytes.remove_prefix(room);
      if (!Flush()) return false;
    }
    buffer_.append(bytes);
    return true;
  }

  bool PutKept(std::string_view bytes) {
    if (!buffer_.empty()) {
      const size_t room = std::min(kChunk - buffer_.size(), bytes.size());
      buffer_.append(bytes.substr(0, room));
      bytes.remove_prefix(room);
      if (buffer_.size() == kChunk && !Flush()) return false;
    }
    for (; bytes.size() >= kChunk; bytes.remove_prefix(kChunk)) {
      if (!Write(bytes.substr(0, kChunk))) return false;
    }
    buffer_.append(bytes);
    return true;
  }

  // The last write, which carries the end mark; its progress is the caller's to report.
  bool Finish(std::string_view endMark) {
    buffer_ += endMark;
    return session_.SendBytes(buffer_);
  }

 private:
  bool Flush() {
    if (!Write(buffer_)) return false;
    buffer_.clear();
    return true;
  }

  bool Write(std::string_view bytes) {
    if (!session_.SendBytes(bytes)) return false;
    written_ += static_cast<int64_t>(bytes.size());
    session_.FireSending(written_ - uncounted_, total_);
    return true;
  }

  CSmtp& session_;
  int64_t uncounted_;
  int64_t total_;
  int64_t written_ = 0;
  std::string buffer_;
};

// The line rules of the stream over the text's pieces, which may cut a line anywhere. The fate of a line is settled
// by its first four bytes, or by its end when it is shorter.
class DataLines {
 public:
  explicit DataLines(DataWriter& out) : out_(out) {}

  bool Feed(const TextPieces::Piece& piece) {
    std::string_view text = piece.text;
    if (piece.crlfLines && AtLineStart() && !afterCr_ && !inHeaders_) return out_.PutKept(text);
    while (!text.empty()) {
      if (afterCr_) {
        afterCr_ = false;
        // The LF of a CRLF that the last piece cut; its line end went out with the CR.
        if (text.front() == '\n') {
          out_.Adjust(-1);
          text.remove_prefix(1);
          continue;
        }
      }
      if (!inHeaders_ && AtLineStart()) {
        if (const size_t run = OrdinaryLines(text); run > 0) {
          if (!out_.Put(text.substr(0, run))) return false;
          text.remove_prefix(run);
          continue;
        }
      }
      const size_t end = FindEither(text, '\r', '\n');
      const std::string_view content = text.substr(0, std::min(end, text.size()));
      if (line_ == Line::Unknown) {
        if (end == std::string_view::npos && head_.size() + content.size() < kBcc.size()) {
          head_ += content;
          return true;
        }
        if (!Settle(content, end != std::string_view::npos)) return false;
      }
      if (!Emit(content)) return false;
      if (end == std::string_view::npos) return true;
      if (!EndLine(text, end)) return false;
    }
    return true;
  }

  // What is left of a last line without a line end.
  bool SettleLast() { return line_ != Line::Unknown || head_.empty() || Settle({}, true); }

  // Only a last line that went out without its end needs the whole end mark.
  std::string_view EndMark() const { return line_ == Line::Keep ? kEndOfData : kEndOfDataAfterLine; }

  bool AtLineStart() const { return line_ == Line::Unknown && head_.empty(); }

 private:
  enum class Line { Unknown, Keep, Drop };

  // Decides the line from its first bytes: those held back and the start of `content`. The held bytes go out with
  // the decision.
  bool Settle(std::string_view content, bool lineEnds) {
    std::string first = head_;
    first += content.substr(0, kBcc.size() - std::min(kBcc.size(), first.size()));
    if (dropping_ && !first.empty() && IsContinuation(first.front())) {
      line_ = Line::Drop;
    } else {
      dropping_ = false;
      // Every Bcc field goes, with its continuation lines: the recipients must not learn of one another.
      if (inHeaders_ && StartsWithNoCase(first, kBcc)) {
        dropping_ = true;
        line_ = Line::Drop;
      } else {
        if (inHeaders_ && lineEnds && first.empty()) inHeaders_ = false;
        line_ = Line::Keep;
      }
    }
    std::string held = std::move(head_);
    head_.clear();
    if (line_ == Line::Keep && !first.empty() && first.front() == '.') {
      out_.Adjust(1);
      if (!out_.Put(".")) return false;
    }
    return Emit(held);
  }

  bool Emit(std::string_view bytes) {
    if (line_ == Line::Drop) {
      out_.Adjust(-static_cast<int64_t>(bytes.size()));
      return true;
    }
    return out_.Put(bytes);
  }

  // The line ends at text[end]: CRLF stays, a bare CR or LF becomes CRLF (RFC 5321, section 2.3.8).
  bool EndLine(std::string_view& text, size_t end) {
    const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
    const size_t length = crlf ? 2 : 1;
    afterCr_ = text[end] == '\r' && end + 1 == text.size();
    bool ok = true;
    if (line_ == Line::Drop) {
      out_.Adjust(-static_cast<int64_t>(length));
    } else {
      if (!crlf) out_.Adjust(1);
      ok = out_.Put(kCrlf);
    }
    text.remove_prefix(end + length);
    line_ = Line::Unknown;
    return ok;
  }

  DataWriter& out_;
  Line line_ = Line::Unknown;
  // The first bytes of a line whose fate its piece did not settle.
  std::string head_;
  bool inHeaders_ = true;
  bool dropping_ = false;
  // The last piece ended with a CR.
  bool afterCr_ = false;
};

}  // namespace

std::string CSmtp::BuildReceivedHeader() const {
  const std::string name = GetHeloName();
  return "Received: from " + name + " ([127.0.0.1]) by " + name + " ([127.0.0.1])\r\n  with SMTPD32; "
         + FormatRfc822Date() + "\r\n";
}

bool CSmtp::SendData(std::string_view text, bool addReceivedLine) {
  TextPieces pieces;
  pieces.AppendBorrowed(text);
  return SendData(pieces, addReceivedLine);
}

bool CSmtp::SendData(const TextPieces& text, bool addReceivedLine) {
  SetResult(ResultCode::Data, ErrorPrefix::DataStream);
  const std::vector<TextPieces::Piece> pieces = text.Pieces();
  // The total grows by every dot and line end that the stream adds, and shrinks by what it leaves out.
  const std::string_view mark = EndsWithLineEnd(pieces) ? kEndOfDataAfterLine : kEndOfData;
  DataWriter out(*this, static_cast<int64_t>(text.size() + mark.size()),
                 addReceivedLine ? BuildReceivedHeader() : std::string());
  FireSending(0, out.Total());

  DataLines lines(out);
  for (const TextPieces::Piece& piece : pieces) {
    if (!lines.Feed(piece)) return false;
  }
  if (!lines.SettleLast()) return false;
  // A last line that the stream left out, or one that had no line end, changes the end mark from the one expected.
  const std::string_view end = lines.EndMark();
  out.Adjust(static_cast<int64_t>(end.size()) - static_cast<int64_t>(mark.size()));
  if (!NothingUnanswered() || !out.Finish(end)) return false;

  const int64_t total = out.Total();
  FireSending(total, total);
  ++messageCount_;
  errorPrefix_ = ErrorPrefix::DataConfirmation;
  if (!LogFileName.empty()) {
    std::string line = "[DATA Stream ";
    AppendDecimal(line, static_cast<uint64_t>(total));
    LogCommand(line + "]\r\n.\r\n");
  }
  if (!ExpectReply('2')) return false;
  SetResult(ResultCode::Success, {});
  return true;
}
