// Header values as plain text or encoded words (RFC 2047), body text wrapped or in a transfer encoding, address lists
// re-formatted, and HTML turned into plain text.
#include <algorithm>

#include "foundation/address.h"
#include "foundation/base64.h"
#include "foundation/code_page.h"
#include "foundation/format.h"
#include "foundation/quoted_printable.h"
#include "foundation/text.h"
#include "message/header_safety.h"
#include "message/message.h"

namespace {

constexpr std::string_view kBreakCharacters = " -;.,?!";
constexpr size_t kBodyWrapWidth = 74;
// Shorter texts of safe characters need no encoding.
constexpr size_t kPlainHeaderLimit = 57;
// What one "B" word holds: an estimate in bytes, and the units of its conversion buffer.
constexpr int kWordEstimate = 36;
constexpr size_t kWordUnits = 48;
// RFC 2047, section 2: an encoded word is at most 75 characters long.
constexpr size_t kMaxEncodedWord = 75;
constexpr std::string_view kWordSeparator = "\r\n\t";

bool IsSafeHeaderCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
         || std::string_view(" @#+!.,;-_?:").find(c) != std::string_view::npos;
}

bool IsBreakCharacter(char c) { return kBreakCharacters.find(c) != std::string_view::npos; }

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// The "B" words of a text: chunks of an estimated 36 bytes each, never split inside a character.
std::string EncodeBWords(std::string_view text, UINT codePage, std::string_view charset) {
  const std::wstring wide = MultiByteToWString(text, codePage);
  std::string out;
  bool pending = false;  // a unit at or above 0x2000 not yet counted
  size_t i = 0;
  while (i < wide.size()) {
    const size_t start = i;
    int estimate = 0;
    while (i < wide.size() && estimate < kWordEstimate) {
      const wchar_t c = wide[i];
      const bool pair = IsHighSurrogate(c) && i + 1 < wide.size();
      const size_t units = pair ? 2 : 1;
      if (i - start + units > kWordUnits) break;
      i += units;
      if (pair) {
        estimate += 2;
      } else if (codePage == CP_UTF8) {
        if (c < 0x2000) {
          pending = false;
          estimate += c < 0x7F ? 1 : c < 0x7FF ? 2 : 4;
        } else if (!pending) {
          pending = true;
        } else {
          pending = false;
          estimate += 6;
        }
      } else {
        estimate += c < 0xFF ? 1 : 2;
      }
    }
    if (!out.empty()) out += kWordSeparator;
    out += "=?";
    out += charset;
    out += "?B?";
    AppendBase64(out, WStringToMultiByte(std::wstring_view(wide).substr(start, i - start), codePage));
    out += "?=";
  }
  return out;
}

// In a display name a "Q" word may hold only letters, digits and "!*+-/" as they are (RFC 2047, section 5).
std::string QEncodePhrase(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
        || std::string_view("!*+-/").find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ') {
      out += '_';
    } else {
      out += FormatString("=%2.2X", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// One "Q" word, or several when one would be longer than RFC 2047 allows; words end between characters.
std::string EncodeQWords(std::string_view text, UINT codePage, std::string_view charset, bool phrase = false) {
  const std::string prefix = "=?" + std::string(charset) + "?Q?";
  const size_t room = kMaxEncodedWord > prefix.size() + 2 + 12 ? kMaxEncodedWord - prefix.size() - 2 : 12;
  std::string out;
  std::string word;
  auto flush = [&] {
    if (!out.empty()) out += kWordSeparator;
    out += prefix + word + "?=";
    word.clear();
  };
  while (!text.empty()) {
    const size_t length = std::max<size_t>(1, CharacterLength(text, codePage));
    const std::string_view character = text.substr(0, length);
    const std::string encoded = phrase ? QEncodePhrase(character) : QEncodeText(character);
    if (!word.empty() && word.size() + encoded.size() > room) flush();
    word += encoded;
    text.remove_prefix(std::min(length, text.size()));
  }
  flush();
  return out;
}

}  // namespace

std::string QEncodeText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '=' || c == '?' || c == '_' || byte < 0x20 || byte > 0x7E) {
      out += FormatString("=%2.2X", byte);
    } else if (c == ' ') {
      out += '_';
    } else {
      out += c;
    }
  }
  return out;
}

std::string CSmtpMessage::WrapLines(std::string_view text, size_t width) const {
  std::string out;
  if (text.empty() || width == 0) return std::string(text);
  out.reserve(text.size() + text.size() / width * 2 + 2);
  while (!text.empty()) {
    // A line ends at CR; CR LF is one line end, and an LF alone ends nothing.
    const size_t cr = text.find('\r');
    std::string_view line = text.substr(0, cr);
    const bool ended = cr != std::string_view::npos;
    text.remove_prefix(ended ? cr + (text.substr(cr).starts_with("\r\n") ? 2 : 1) : text.size());

    while (line.size() > width) {
      const std::string_view piece = line.substr(0, width);
      size_t cut = piece.find_last_of(kBreakCharacters);
      if (IsBreakCharacter(piece.back())) cut = width - 1;
      if (cut != std::string_view::npos) {
        cut += 1;
      } else {
        // No break character: cut at the width, but never inside a character.
        cut = CutAtCharacter(line, width, codePage).size();
        if (cut == 0) cut = std::max<size_t>(1, CharacterLength(line, codePage));
      }
      out += line.substr(0, cut);
      out += kCrlf;
      line.remove_prefix(cut);
    }
    out += line;
    if (ended) out += kCrlf;
  }
  return out;
}

std::string CSmtpMessage::EncodeQuotedPrintable(std::string_view text) const { return QuotedPrintableEncode(text); }

std::string CSmtpMessage::EncodeBodyText(std::string_view text, uint32_t transferEncoding) const {
  switch (transferEncoding) {
    case BodyTransferEncoding::SevenBit: {
      std::string cleaned(text);
      std::ranges::replace(cleaned, '\x7F', '?');
      return NoWrapBody ? cleaned : WrapLines(cleaned, kBodyWrapWidth);
    }
    case BodyTransferEncoding::QuotedPrintable: return EncodeQuotedPrintable(text);
    case BodyTransferEncoding::Base64: return Base64Encode(text, LineWrap::Mime());
    default: return NoWrapBody ? std::string(text) : WrapLines(text, kBodyWrapWidth);
  }
}

std::string CSmtpMessage::EncodeHeaderText(std::string_view text) const {
  text = Trimmed(text, kWhitespace);
  if (text.empty()) return {};
  if (text.size() < kPlainHeaderLimit && std::ranges::all_of(text, IsSafeHeaderCharacter)) return std::string(text);
  const std::string charset = SafeToken(Charset);
  switch (HeaderEncoding) {
    case HeaderTextEncoding::QWord: return EncodeQWords(text, codePage, charset);
    case HeaderTextEncoding::BWords: return EncodeBWords(text, codePage, charset);
    default: return std::string(text);
  }
}

std::string CSmtpMessage::DisplayName(std::string_view name) const {
  const std::string_view text = Trimmed(name, kWhitespace);
  const std::string encoded = EncodeHeaderText(text);
  if (encoded == text) return "\"" + QuotedStringContent(encoded) + "\"";
  // Encoded words stand bare: inside a quoted string they would not be decoded (RFC 2047, section 5).
  if (HeaderEncoding == HeaderTextEncoding::QWord) return EncodeQWords(text, codePage, SafeToken(Charset), true);
  return encoded;
}

std::string CSmtpMessage::FormatAddressList(std::string_view list) const {
  std::string out;
  for (const std::string_view item : SplitRecipientItems(list)) {
    const ParsedAddress parsed = ParseAddress(item);
    if (!EqualsNoCase(parsed.name, parsed.address)) {
      out += DisplayName(parsed.name) + " <" + parsed.address + ">";
    } else {
      out += parsed.address;
    }
    out += ", ";
  }
  return std::string(Trimmed(out, " \t,;"));
}

void CSmtpMessage::ConvertHtmlToText(uint32_t mode) {
  const std::string html = BodyText;
  const size_t n = html.size();
  std::string out;
  out.reserve(n);
  // Whether the text just before the '>' at `end` ends in `tail`, letters in either case.
  auto tagEndsWith = [&](size_t end, std::string_view tail) {
    return end >= tail.size() && EqualsNoCase(std::string_view(html).substr(end - tail.size(), tail.size()), tail);
  };
  for (size_t i = 0; i < n; ++i) {
    const char c = html[i];
    if (c == '<') {
      const size_t close = html.find('>', i);
      if (close == std::string::npos) break;
      if (mode != 1) {
        if (tagEndsWith(close, "/TR") || tagEndsWith(close, "BR") || tagEndsWith(close, "/P")
            || tagEndsWith(close, "HR")) {
          out += kCrlf;
        } else if (tagEndsWith(close, "/TD")) {
          out += ' ';
        }
      }
      i = close;
    } else if (c == '&' && i + 6 < n) {
      const std::string_view rest = std::string_view(html).substr(i);
      if (rest.starts_with("&lt;")) {
        out += '<';
        i += 3;
      } else if (rest.starts_with("&gt;")) {
        out += '>';
        i += 3;
      } else if (rest.starts_with("&nbsp;")) {
        out += ' ';
        i += 5;
      } else {
        out += c;
      }
    } else {
      out += c;
    }
  }
  BodyText = std::move(out);
}
