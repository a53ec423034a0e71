#include "foundation/quoted_printable.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/text.h"

namespace {

constexpr size_t kLineLength = 76;
constexpr size_t kEscapeLength = 3;
// The most that one round of the encoder puts: a leading full stop escaped, a line, an escape and a line break.
constexpr size_t kLongestPut = kEscapeLength + kLineLength + kEscapeLength + 2;
constexpr size_t npos = std::string_view::npos;
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// The encoded text, written in place: room for a whole line is made before the line, so that each piece of it is a
// copy, not an append that asks for room again.
class Output {
 public:
  explicit Output(size_t expected) : text_(expected, '\0') {}

  void MakeRoom(size_t bytes) {
    if (used_ + bytes > text_.size()) text_.resize(std::max(text_.size() * 2, used_ + bytes));
  }
  void Put(std::string_view bytes) {
    std::memcpy(text_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  void Put(char byte) { text_[used_++] = byte; }
  void PutEscape(uint8_t byte) {
    text_[used_] = '=';
    text_[used_ + 1] = kHexDigits[byte >> 4];
    text_[used_ + 2] = kHexDigits[byte & 15];
    used_ += kEscapeLength;
  }
  void PutLineBreak() { Put(kCrlf); }
  bool EndsWithLf() const { return used_ > 0 && text_[used_ - 1] == '\n'; }
  std::string Take() && {
    text_.resize(used_);
    return std::move(text_);
  }

 private:
  std::string text_;
  size_t used_ = 0;
};

// What a byte becomes: always itself, always an escape, or what its neighbours decide.
enum class ByteRule : uint8_t { Copy = 0, Escape, Look };  // Copy is 0: the rules of several bytes are ORed

constexpr std::array<ByteRule, 256> kByteRules = [] {
  std::array<ByteRule, 256> rules{};
  for (size_t byte = 0; byte < rules.size(); ++byte) {
    rules[byte] = byte < ' ' || byte > '~' || byte == '=' ? ByteRule::Escape : ByteRule::Copy;
  }
  rules['\t'] = rules['\n'] = ByteRule::Copy;
  rules['\r'] = rules['.'] = ByteRule::Look;
  return rules;
}();

// The first byte at or after `from` that is not always copied: a body is mostly such bytes, so they are passed
// several at a time.
size_t NextUncopied(std::string_view bytes, size_t from) {
  size_t index = from;
#if defined(__SSE2__)
  const __m128i controls = _mm_set1_epi8(' ');
  const __m128i tabs = _mm_set1_epi8('\t');
  const __m128i lfs = _mm_set1_epi8('\n');
  const __m128i deletes = _mm_set1_epi8(0x7F);
  const __m128i equals = _mm_set1_epi8('=');
  const __m128i dots = _mm_set1_epi8('.');
  for (; index + 16 <= bytes.size(); index += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + index));
    // Signed, the bytes from 0x80 up are below ' ' too.
    const __m128i low = _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(block, tabs), _mm_cmpeq_epi8(block, lfs)),
                                         _mm_cmplt_epi8(block, controls));
    const __m128i other = _mm_or_si128(_mm_cmpeq_epi8(block, deletes),
                                       _mm_or_si128(_mm_cmpeq_epi8(block, equals), _mm_cmpeq_epi8(block, dots)));
    if (const int found = _mm_movemask_epi8(_mm_or_si128(low, other)); found != 0) {
      return index + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(found)));
    }
  }
#endif
  for (; index + 8 <= bytes.size(); index += 8) {
    const auto* eight = reinterpret_cast<const uint8_t*>(bytes.data() + index);
    const auto rules = static_cast<unsigned>(kByteRules[eight[0]]) | static_cast<unsigned>(kByteRules[eight[1]])
                       | static_cast<unsigned>(kByteRules[eight[2]]) | static_cast<unsigned>(kByteRules[eight[3]])
                       | static_cast<unsigned>(kByteRules[eight[4]]) | static_cast<unsigned>(kByteRules[eight[5]])
                       | static_cast<unsigned>(kByteRules[eight[6]]) | static_cast<unsigned>(kByteRules[eight[7]]);
    if (rules != static_cast<unsigned>(ByteRule::Copy)) break;
  }
  while (index < bytes.size() && kByteRules[static_cast<uint8_t>(bytes[index])] == ByteRule::Copy)
    ++index;
  return index;
}

bool NeedsEscape(std::string_view bytes, size_t index) {
  switch (bytes[index]) {
    // A CR may stand in the text only as part of a line break.
    case '\r': return !bytes.substr(index).starts_with(kCrlf);
    // A full stop that begins a line is at the mercy of every relay's dot-stuffing (RFC 5321, section 4.5.2).
    case '.': return index == 0 || bytes[index - 1] == '\n' || bytes[index - 1] == '\r';
    default: return kByteRules[static_cast<uint8_t>(bytes[index])] == ByteRule::Escape;
  }
}

// Every byte that must be escaped, escaped. Empty when every byte stays.
std::string EscapeBytes(std::string_view bytes) {
  std::string escaped;
  size_t run = 0;
  for (size_t index = NextUncopied(bytes, 0); index < bytes.size(); index = NextUncopied(bytes, index + 1)) {
    if (!NeedsEscape(bytes, index)) continue;
    if (escaped.empty()) escaped.reserve(bytes.size() + bytes.size() / 8);
    escaped.append(bytes, run, index - run);
    const auto byte = static_cast<uint8_t>(bytes[index]);
    escaped += '=';
    escaped += kHexDigits[byte >> 4];
    escaped += kHexDigits[byte & 15];
    run = index + 1;
  }
  if (!escaped.empty()) escaped.append(bytes, run);
  return escaped;
}

// Transports strip blanks from the end of a line, and some mistake a full stop there for the end of the message.
bool HasFragileEnd(std::string_view line) { return line.ends_with(' ') || line.ends_with('\t') || line.ends_with('.'); }

// Puts a whole line and its line break, with a fragile last character escaped.
void PutLineFixingItsEnd(Output& out, std::string_view line) {
  if (HasFragileEnd(line)) {
    out.Put(line.substr(0, line.size() - 1));
    out.PutEscape(static_cast<uint8_t>(line.back()));
  } else {
    out.Put(line);
  }
  out.PutLineBreak();
}

// Puts as much of the text as can precede a soft line break, and that break. Returns how much it took.
size_t PutSoftLine(Output& out, std::string_view text) {
  if (const size_t blank = FindLastByte(text, ' '); blank != npos) {
    text = text.substr(0, blank + 1);
  } else {
    text = text.substr(0, text.find('=', text.size() - (kEscapeLength - 1)));
  }
  out.Put(text);
  out.Put('=');
  out.PutLineBreak();
  return text.size();
}

// Puts one line from the escaped text, of which at least `room` characters are left and whose first CR stands at
// `firstCr`. Returns how much it took.
size_t PutLine(Output& out, std::string_view escaped, size_t room, size_t firstCr) {
  const size_t lineEnd = firstCr < room ? firstCr : npos;
  if (lineEnd == npos) return PutSoftLine(out, escaped.substr(0, room - 1));

  const std::string_view line = escaped.substr(0, lineEnd);
  if (HasFragileEnd(line) && line.size() - 1 + kEscapeLength > room) {
    return PutSoftLine(out, line.substr(0, line.size() - 1));
  }
  PutLineFixingItsEnd(out, line);
  return line.size() + kCrlf.size();
}

std::optional<int> HexDigitValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  return std::nullopt;
}

// Appends what a '=' before the given text stands for. Returns how much of the text belongs to it.
size_t DecodeEscape(std::string& out, std::string_view text) {
  // A transport may have padded the line after a soft break's '='.
  const size_t lineEnd = std::min(text.find_first_not_of(" \t"), text.size());
  const std::string_view afterPadding = text.substr(lineEnd);
  if (afterPadding.starts_with(kCrlf)) return lineEnd + kCrlf.size();
  if (afterPadding.starts_with('\r') || afterPadding.starts_with('\n')) return lineEnd + 1;
  if (text.size() < 2) return text.size();

  const std::optional<int> high = HexDigitValue(text[0]);
  const std::optional<int> low = HexDigitValue(text[1]);
  if (!high || !low) {
    out += '=';
    return 0;
  }
  out += static_cast<char>(*high << 4 | *low);
  return 2;
}

}  // namespace

std::string QuotedPrintableEncode(std::string_view bytes) {
  if (bytes.empty()) return {};

  const std::string escapes = EscapeBytes(bytes);
  const std::string_view escaped = escapes.empty() ? bytes : escapes;
  std::string_view rest = escaped;
  Output out(escaped.size() + escaped.size() / 16 + kLongestPut);
  // Where the first CR of the rest stands in it: a soft break leaves the line's CR where it was, so it is looked for
  // again only once it has been passed.
  size_t nextCr = FindByte(escaped, '\r');
  const auto firstCr = [&] {
    const auto at = static_cast<size_t>(rest.data() - escaped.data());
    if (nextCr != npos && nextCr < at) nextCr = FindByte(escaped, '\r', at);
    return nextCr == npos ? npos : nextCr - at;
  };
  while (true) {
    out.MakeRoom(kLongestPut);
    size_t room = kLineLength;
    // A soft break can bring another full stop to the start of a line.
    if (rest.starts_with('.')) {
      out.PutEscape('.');
      rest.remove_prefix(1);
      room -= kEscapeLength;
    }
    if (rest.empty()) break;
    if (rest.size() < room && firstCr() == npos) {
      // The last line: a blank or TAB at its end is escaped too (RFC 2045, section 6.7, rule 3), with a soft break
      // before it when the escape would not fit.
      if (!rest.ends_with(' ') && !rest.ends_with('\t')) {
        out.Put(rest);
        break;
      }
      if (rest.size() - 1 + kEscapeLength <= room) {
        out.Put(rest.substr(0, rest.size() - 1));
        out.PutEscape(static_cast<uint8_t>(rest.back()));
        break;
      }
      rest.remove_prefix(PutSoftLine(out, rest.substr(0, rest.size() - 1)));
      continue;
    }
    rest.remove_prefix(PutLine(out, rest, room, firstCr()));
  }
  out.MakeRoom(kCrlf.size());
  if (!out.EndsWithLf()) out.Put(kCrlf);
  return std::move(out).Take();
}

std::string QuotedPrintableDecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t escape = text.find('='); escape != npos; escape = text.find('=')) {
    bytes += text.substr(0, escape);
    text.remove_prefix(escape + 1);
    text.remove_prefix(DecodeEscape(bytes, text));
  }
  bytes += text;
  return bytes;
}
