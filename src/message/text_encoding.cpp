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

// Hard wrapping cuts at blanks only: a cut after any other character would break a word or an address apart.
constexpr std::string_view kBlanks = " \t";
constexpr size_t kBodyWrapWidth = 74;
// RFC 5322, section 2.1.1: no line may be longer than this, its CRLF not counted.
constexpr size_t kMaxLineLength = 998;
// Shorter texts of safe characters need no encoding.
constexpr size_t kPlainHeaderLimit = 57;
// RFC 2047, section 2: an encoded word is at most 75 characters, and a line that holds one at most 76. A word of 66
// leaves room for the longest field name that comes before one on its line ("Reply-To: ").
constexpr size_t kMaxEncodedWord = 66;
// A raw header text with a longer run of non-blank bytes cannot be folded within the line limit.
constexpr size_t kMaxRawRun = 900;
constexpr std::string_view kWordSeparator = "\r\n\t";

bool IsSafeHeaderCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
         || std::string_view(" @#+!.,;-_?:").find(c) != std::string_view::npos;
}

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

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

enum class WordEncoding { B, Q, QPhrase };

std::string EncodeWordText(std::string_view bytes, WordEncoding encoding) {
  switch (encoding) {
    case WordEncoding::B: return Base64Encode(bytes);
    case WordEncoding::Q: return QEncodeText(bytes);
    default: return QEncodePhrase(bytes);
  }
}

// Encoded words of at most kMaxEncodedWord characters, folded apart. Each word is converted on its own from whole
// UTF-16 characters, so that no character is split between two words and a charset that switches by escape
// sequences is back in its initial state at the end of every word (RFC 2047, section 5, rule 3; RFC 1468).
std::string EncodeWords(std::string_view text, UINT codePage, std::string_view charset, WordEncoding encoding) {
  const std::string prefix = "=?" + std::string(charset) + (encoding == WordEncoding::B ? "?B?" : "?Q?");
  const size_t room = kMaxEncodedWord > prefix.size() + 2 ? kMaxEncodedWord - prefix.size() - 2 : 0;
  const auto encode = [encoding](std::string_view bytes) { return EncodeWordText(bytes, encoding); };
  std::vector<std::string> words = EncodedPieces(text, codePage, room, encode);
  // A code page that cannot be converted: its bytes go as they are, cut between the characters that can be told.
  for (std::string_view rest = words.empty() ? text : std::string_view(); !rest.empty();) {
    std::string_view piece = CutAtCharacter(rest, encoding == WordEncoding::B ? room / 4 * 3 : room / 3, codePage);
    if (piece.empty()) piece = rest.substr(0, std::max<size_t>(1, CharacterLength(rest, codePage)));
    words.push_back(encode(piece));
    rest.remove_prefix(piece.size());
  }
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += kWordSeparator;
    out += prefix + word + "?=";
  }
  return out;
}

// Whether the text holds ASCII characters alone. In the charsets that switch by escape sequences (ISO 2022, HZ, UTF-7)
// every byte is below 0x80, so their text is looked at as characters.
bool IsAsciiText(std::string_view text, UINT codePage) {
  if (!IsAscii(text)) return false;
  const bool switching = codePage == CP_UTF7 || (codePage >= 50220 && codePage <= 50229) || codePage == 52936;
  if (!switching) return true;
  const std::wstring wide = MultiByteToWString(text, codePage);
  return std::ranges::all_of(wide, [](wchar_t c) { return c < 0x80; });
}

size_t LongestRunWithoutBlank(std::string_view text) {
  size_t longest = 0;
  size_t run = 0;
  for (const char c : text) {
    run = c == ' ' || c == '\t' ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest;
}

// The longest line of the text, its line ends not counted.
size_t LongestLine(std::string_view text) {
  size_t longest = 0;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    longest = std::max(longest, line.size());
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return longest;
}

}  // namespace

std::vector<std::string> EncodedPieces(std::string_view text, UINT codePage, size_t room,
                                       const std::function<std::string(std::string_view)>& encode) {
  const std::wstring wide = MultiByteToWString(text, codePage);
  std::vector<std::string> pieces;
  for (size_t start = 0; start < wide.size();) {
    // The longest run of characters whose encoded text fits; at least one character.
    std::string best;
    size_t end = start;
    while (end < wide.size()) {
      const size_t next = end + (IsHighSurrogate(wide[end]) && end + 1 < wide.size() ? 2 : 1);
      std::string encoded = encode(WStringToMultiByte(std::wstring_view(wide).substr(start, next - start), codePage));
      if (encoded.size() > room && end > start) break;
      best = std::move(encoded);
      end = next;
    }
    pieces.push_back(std::move(best));
    start = end;
  }
  return pieces;
}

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

std::string OneHeaderLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\r' && text[i] != '\n') {
      out += text[i++];
      continue;
    }
    // A run of line breaks: a fold when a blank follows it, else one blank.
    const size_t end = std::min(text.find_first_not_of("\r\n", i), text.size());
    if (end == text.size() || (text[end] != ' ' && text[end] != '\t')) out += ' ';
    i = end;
  }
  return out;
}

bool IsShortLinedSevenBit(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0 || byte >= 0x80) return false;
    if (byte == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) return false;
    if (byte == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return LongestLine(text) <= kMaxLineLength;
}

bool IsEightBitText(std::string_view text) {
  std::string ascii(text);
  for (char& c : ascii) {
    if (static_cast<unsigned char>(c) >= 0x80) c = 'x';
  }
  return IsShortLinedSevenBit(ascii);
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
      // After the last blank within the width; a word longer than the width stays whole, up to the blank after it.
      size_t cut = line.substr(0, width).find_last_of(kBlanks);
      if (cut == std::string_view::npos || cut == 0) cut = line.find_first_of(kBlanks, width);
      if (cut == std::string_view::npos) break;
      cut += 1;
      if (cut >= line.size()) break;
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

uint32_t CSmtpMessage::BodyTransferEncodingFor(std::string_view text) const {
  if (TransferEncoding == BodyTransferEncoding::QuotedPrintable || TransferEncoding == BodyTransferEncoding::Base64) {
    return TransferEncoding;
  }
  // Text that 7bit cannot carry as it is (8-bit bytes, a line that no blank lets the wrap shorten enough) goes out
  // quoted-printable, which carries every byte (RFC 2045, section 6.7).
  std::string cleaned(text);
  if (TransferEncoding == BodyTransferEncoding::SevenBit) std::ranges::replace(cleaned, '\x7F', '?');
  const std::string lines = NormalizeCrlf(NoWrapBody ? cleaned : WrapLines(cleaned, kBodyWrapWidth));
  if (IsShortLinedSevenBit(lines)) {
    return TransferEncoding == BodyTransferEncoding::SevenBit ? TransferEncoding : BodyTransferEncoding::None;
  }
  // Text asked to go as it is keeps its bytes where the road carries 8-bit content, labelled so (RFC 6152).
  const bool eightBitRoad = deliveryRoad && deliveryRoad->eightBitMime;
  if (TransferEncoding != BodyTransferEncoding::SevenBit && eightBitRoad && IsEightBitText(lines)) {
    return BodyTransferEncoding::EightBit;
  }
  return BodyTransferEncoding::QuotedPrintable;
}

std::string CSmtpMessage::EncodeBodyText(std::string_view original, uint32_t transferEncoding) const {
  if (transferEncoding == BodyTransferEncoding::Base64) return Base64Encode(original, LineWrap::Mime());
  // Text breaks its lines with CRLF (RFC 2046, section 4.1.1); a text appended or imported as it was may not.
  const std::string normalized = HasOnlyCrlf(original) ? std::string() : NormalizeCrlf(original);
  const std::string_view text = normalized.empty() ? original : normalized;
  switch (transferEncoding) {
    case BodyTransferEncoding::SevenBit: {
      std::string cleaned(text);
      std::ranges::replace(cleaned, '\x7F', '?');
      return NoWrapBody ? cleaned : WrapLines(cleaned, kBodyWrapWidth);
    }
    case BodyTransferEncoding::QuotedPrintable: return EncodeQuotedPrintable(text);
    default: return NoWrapBody ? std::string(text) : WrapLines(text, kBodyWrapWidth);
  }
}

std::string CSmtpMessage::EncodedWords(std::string_view text, bool phrase) const {
  const std::string charset = SafeToken(Charset);
  if (HeaderEncoding == HeaderTextEncoding::QWord) {
    return EncodeWords(text, codePage, charset, phrase ? WordEncoding::QPhrase : WordEncoding::Q);
  }
  return EncodeWords(text, codePage, charset, WordEncoding::B);
}

std::string CSmtpMessage::EncodeHeaderText(std::string_view text) const {
  const std::string line = OneHeaderLine(text);
  const std::string_view trimmed = Trimmed(line, kWhitespace);
  if (trimmed.empty()) return {};
  if (trimmed.size() < kPlainHeaderLimit && std::ranges::all_of(trimmed, IsSafeHeaderCharacter)) {
    return std::string(trimmed);
  }
  if (HeaderEncoding == HeaderTextEncoding::QWord || HeaderEncoding == HeaderTextEncoding::BWords) {
    return EncodedWords(trimmed, false);
  }
  // Raw text, where a reader can take it for what it is: ASCII, or UTF-8 (RFC 6532), and foldable within the line
  // limit. Bytes of any other charset would be read as UTF-8 or not at all, so they go out as encoded words, and so
  // does UTF-8 on a road without SMTPUTF8, which may carry no 8-bit header (RFC 6531, section 3.2).
  const bool readable = IsAsciiText(trimmed, codePage) || (codePage == CP_UTF8 && TakesRawHeaderText());
  if (!readable || LongestRunWithoutBlank(trimmed) > kMaxRawRun) return EncodedWords(trimmed, false);
  return std::string(trimmed);
}

bool CSmtpMessage::TakesRawHeaderText() const {
  return !deliveryRoad || (deliveryRoad->smtpUtf8 && codePage == CP_UTF8);
}

std::string CSmtpMessage::DisplayName(std::string_view name) const {
  const std::string line = OneHeaderLine(name);
  const std::string_view text = Trimmed(line, kWhitespace);
  // ASCII goes in a quoted string (RFC 5322, section 3.2.4), whatever the header encoding.
  if (IsAsciiText(text, codePage)) return "\"" + QuotedStringContent(text) + "\"";
  // Encoded words stand bare, since inside a quoted string they would not be decoded (RFC 2047, section 5). The
  // words that need no encoding stand between them as a quoted string: readers keep the blanks between an encoded
  // word and other text, while some keep and some drop those between two encoded words (RFC 2047, section 6.2).
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t blanks = std::min(rest.find_first_not_of(kBlanks), rest.size());
    out += rest.substr(0, blanks);
    rest.remove_prefix(blanks);
    // A run of words of one kind, with the blanks inside it.
    size_t end = 0;
    bool ascii = true;
    for (size_t word = 0; word < rest.size();) {
      const size_t wordEnd = std::min(rest.find_first_of(kBlanks, word), rest.size());
      const bool wordAscii = IsAsciiText(rest.substr(word, wordEnd - word), codePage);
      if (word == 0) ascii = wordAscii;
      if (wordAscii != ascii) break;
      end = wordEnd;
      word = std::min(rest.find_first_not_of(kBlanks, wordEnd), rest.size());
    }
    const std::string_view run = rest.substr(0, end);
    out += ascii ? "\"" + QuotedStringContent(run) + "\"" : EncodedWords(run, true);
    rest.remove_prefix(end);
  }
  return out;
}

std::string CSmtpMessage::PartName(std::string_view name) const {
  const std::string line = OneHeaderLine(name);
  const std::string_view text = Trimmed(line, kWhitespace);
  if (IsAsciiText(text, codePage) && LongestRunWithoutBlank(text) <= kMaxRawRun) return std::string(text);
  // The phrase form, which leaves no '"' or '\\' to the quoted string that holds the words.
  return EncodedWords(text, true);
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
