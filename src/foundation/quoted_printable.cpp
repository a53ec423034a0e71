#include "foundation/quoted_printable.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "foundation/text.h"

namespace {

constexpr size_t kLineLength = 76;
constexpr size_t kEscapeLength = 3;
constexpr size_t npos = std::string_view::npos;

void AppendEscape(std::string& out, uint8_t byte) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  out += '=';
  out += kDigits[byte >> 4];
  out += kDigits[byte & 15];
}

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

bool NeedsEscape(std::string_view bytes, size_t index) {
  switch (bytes[index]) {
    // A CR may stand in the text only as part of a line break.
    case '\r': return !bytes.substr(index).starts_with(kCrlf);
    // A full stop that begins a line is at the mercy of every relay's dot-stuffing (RFC 5321, section 4.5.2).
    case '.': return index == 0 || bytes[index - 1] == '\n' || bytes[index - 1] == '\r';
    default: return kByteRules[static_cast<uint8_t>(bytes[index])] == ByteRule::Escape;
  }
}

// The bytes that stay as they are go across in runs: a body is mostly such bytes. Empty when every byte stays.
std::string EscapeBytes(std::string_view bytes) {
  std::string escaped;
  size_t run = 0;
  for (size_t index = 0; index < bytes.size(); ++index) {
    // Eight at a time while all of them are copied, the usual case.
    while (index + 8 <= bytes.size()) {
      const auto* eight = reinterpret_cast<const uint8_t*>(bytes.data() + index);
      const auto rules = static_cast<unsigned>(kByteRules[eight[0]]) | static_cast<unsigned>(kByteRules[eight[1]])
                         | static_cast<unsigned>(kByteRules[eight[2]]) | static_cast<unsigned>(kByteRules[eight[3]])
                         | static_cast<unsigned>(kByteRules[eight[4]]) | static_cast<unsigned>(kByteRules[eight[5]])
                         | static_cast<unsigned>(kByteRules[eight[6]]) | static_cast<unsigned>(kByteRules[eight[7]]);
      if (rules != static_cast<unsigned>(ByteRule::Copy)) break;
      index += 8;
    }
    if (index == bytes.size()) break;
    const ByteRule rule = kByteRules[static_cast<uint8_t>(bytes[index])];
    if (rule == ByteRule::Copy || (rule == ByteRule::Look && !NeedsEscape(bytes, index))) continue;
    if (escaped.empty()) escaped.reserve(bytes.size() + bytes.size() / 8);
    escaped.append(bytes, run, index - run);
    AppendEscape(escaped, bytes[index]);
    run = index + 1;
  }
  if (!escaped.empty()) escaped.append(bytes, run);
  return escaped;
}

// Each of these would be a call into the C runtime as an append; as single characters they are not.
void AppendLineBreak(std::string& out) {
  out += '\r';
  out += '\n';
}

// Transports strip blanks from the end of a line, and some mistake a full stop there for the end of the message.
bool HasFragileEnd(std::string_view line) { return line.ends_with(' ') || line.ends_with('\t') || line.ends_with('.'); }

// Appends a whole line and its line break, with a fragile last character escaped.
void QuotedPrintableFixLineEnd(std::string& out, std::string_view line) {
  if (HasFragileEnd(line)) {
    out += line.substr(0, line.size() - 1);
    AppendEscape(out, line.back());
  } else {
    out += line;
  }
  AppendLineBreak(out);
}

// Appends as much of the text as can precede a soft line break, and that break. Returns how much it took.
size_t AppendSoftLine(std::string& out, std::string_view text) {
  if (const size_t blank = FindLastByte(text, ' '); blank != npos) {
    text = text.substr(0, blank + 1);
  } else {
    text = text.substr(0, text.find('=', text.size() - (kEscapeLength - 1)));
  }
  out += text;
  out += '=';
  AppendLineBreak(out);
  return text.size();
}

// Appends one line from the escaped text, of which at least `room` characters are left and whose first CR stands at
// `firstCr`. Returns how much it took.
size_t AppendLine(std::string& out, std::string_view escaped, size_t room, size_t firstCr) {
  const size_t lineEnd = firstCr < room ? firstCr : npos;
  if (lineEnd == npos) return AppendSoftLine(out, escaped.substr(0, room - 1));

  const std::string_view line = escaped.substr(0, lineEnd);
  if (HasFragileEnd(line) && line.size() - 1 + kEscapeLength > room) {
    return AppendSoftLine(out, line.substr(0, line.size() - 1));
  }
  QuotedPrintableFixLineEnd(out, line);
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
  std::string out;
  out.reserve(escaped.size() + escaped.size() / 16);
  // Where the first CR of the rest stands in it: a soft break leaves the line's CR where it was, so it is looked for
  // again only once it has been passed.
  size_t nextCr = FindByte(escaped, '\r');
  const auto firstCr = [&] {
    const auto at = static_cast<size_t>(rest.data() - escaped.data());
    if (nextCr != npos && nextCr < at) nextCr = FindByte(escaped, '\r', at);
    return nextCr == npos ? npos : nextCr - at;
  };
  while (true) {
    size_t room = kLineLength;
    // A soft break can bring another full stop to the start of a line.
    if (rest.starts_with('.')) {
      AppendEscape(out, '.');
      rest.remove_prefix(1);
      room -= kEscapeLength;
    }
    if (rest.empty()) break;
    if (rest.size() < room && firstCr() == npos) {
      // The last line: a blank or TAB at its end is escaped too (RFC 2045, section 6.7, rule 3), with a soft break
      // before it when the escape would not fit.
      if (!rest.ends_with(' ') && !rest.ends_with('\t')) {
        out += rest;
        break;
      }
      if (rest.size() - 1 + kEscapeLength <= room) {
        out += rest.substr(0, rest.size() - 1);
        AppendEscape(out, rest.back());
        break;
      }
      rest.remove_prefix(AppendSoftLine(out, rest.substr(0, rest.size() - 1)));
      continue;
    }
    rest.remove_prefix(AppendLine(out, rest, room, firstCr()));
  }
  if (!out.ends_with('\n')) out += kCrlf;
  return out;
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
