// Taking an existing message text apart: the span tree, the body finder, the address headers, the Date header and the
// parts that the message keeps.
#include "message/loader.h"

#include <algorithm>

#include "foundation/address.h"
#include "foundation/base64.h"
#include "foundation/code_page.h"
#include "foundation/encoded_words.h"
#include "foundation/header_lines.h"
#include "foundation/quoted_printable.h"
#include "foundation/text.h"
#include "foundation/uuencode.h"
#include "message/header_safety.h"

namespace {

constexpr size_t kMaxDelimiter = 1024;
constexpr std::string_view kDelimiterFollowers = "\t\n\r -";
constexpr std::string_view kPlainText = "text/plain";
constexpr size_t kMaxDateText = 200;
constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};

std::string ContentTypeOf(std::string_view headers) {
  return GetLastHeaderValue(headers, "Content-Type").value_or(std::string());
}

bool IsMultipart(std::string_view headers) { return StartsWithNoCase(ContentTypeOf(headers), "multipart"); }

bool IsPlainTextType(std::string_view type) { return StartsWithNoCase(type, kPlainText) || EqualsNoCase(type, "text"); }

void MarkPlainText(std::string& headers) {
  RemoveHeader(headers, "Content-Type", Occurrences::All);
  InsertHeaderLine(headers, "Content-Type", kPlainText);
}

// Finds every place of a delimiter in one pass over the text, in any letter case (Knuth, Morris and Pratt), so that a
// text full of near matches costs no more than any other.
class DelimiterFinder {
 public:
  explicit DelimiterFinder(std::string delimiter) : pattern_(ToLowerAscii(delimiter)), fallback_(pattern_.size(), 0) {
    for (size_t i = 1, k = 0; i < pattern_.size(); ++i) {
      while (k > 0 && pattern_[i] != pattern_[k])
        k = fallback_[k - 1];
      if (pattern_[i] == pattern_[k]) ++k;
      fallback_[i] = k;
    }
  }

  size_t size() const { return pattern_.size(); }
  // The next search starts afresh, so that no match begins inside a delimiter line that was taken.
  void Restart() { resume_ = std::string_view::npos; }

  // The next place at or after `from` where the delimiter stands, or npos. A call with a `from` other than the end of
  // the last match starts afresh.
  size_t Next(std::string_view text, size_t from) {
    if (from != resume_) matched_ = 0;
    // A first character without case (the "-" of every delimiter) lets the search jump from one to the next, and
    // the text between parts, base64 above all, seldom holds it.
    const bool firstHasCase = ToUpperAscii(pattern_[0]) != pattern_[0];
    for (size_t i = from; i < text.size(); ++i) {
      if (matched_ == 0 && !firstHasCase
          && (i = FindEither(text, pattern_[0], pattern_[0], i)) == std::string_view::npos)
        break;
      const char c = ToLowerAscii(text[i]);
      while (matched_ > 0 && c != pattern_[matched_])
        matched_ = fallback_[matched_ - 1];
      if (c == pattern_[matched_]) ++matched_;
      if (matched_ == pattern_.size()) {
        matched_ = fallback_[matched_ - 1];
        resume_ = i + 1;
        return i + 1 - pattern_.size();
      }
    }
    resume_ = text.size();
    return std::string_view::npos;
  }

 private:
  std::string pattern_;
  std::vector<size_t> fallback_;
  size_t matched_ = 0;
  size_t resume_ = std::string_view::npos;
};

MimeTreeNode Leaf(uint32_t offset, uint32_t length, std::string header) {
  MimeTreeNode leaf;
  leaf.offset = offset;
  leaf.length = length;
  leaf.header = std::move(header);
  return leaf;
}

std::string_view NodeText(std::string_view buffer, const MimeTreeNode& node) {
  if (node.offset >= buffer.size()) return {};
  return buffer.substr(node.offset, node.length);
}

// A number of a date, read as atoi reads it. Values out of range are left for the calendar conversion to refuse.
WORD Number(std::string_view text) { return static_cast<WORD>(std::clamp(LeadingInteger(text), 0, 0xFFFF)); }

std::string_view AfterSpaces(std::string_view text) {
  const size_t start = text.find_first_not_of(" \t");
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// Day, month and year, as "29 Dec 2026 " or "Tue 29 Dec 2026 ", and the blanks after them. `rest` moves past them.
bool ReadDay(std::string_view& rest, SYSTEMTIME& utc) {
  size_t space = rest.find(' ');
  // A day name without its comma stands first.
  if (space != std::string_view::npos && space >= 3) {
    rest = AfterSpaces(rest.substr(space + 1));
    space = rest.find(' ');
  }
  if (space == std::string_view::npos || space > 2) return false;
  utc.wDay = Number(rest);
  rest.remove_prefix(space + 1);
  if (rest.size() < 3) return false;
  const auto month = std::find_if(std::begin(kMonths), std::end(kMonths),
                                  [&](std::string_view name) { return EqualsNoCase(rest.substr(0, 3), name); });
  if (month == std::end(kMonths)) return false;
  utc.wMonth = static_cast<WORD>(month - std::begin(kMonths) + 1);
  if (rest.size() < 4) return false;
  rest.remove_prefix(4);
  space = rest.find(' ');
  if (space == std::string_view::npos) return false;
  int year = LeadingInteger(rest.substr(0, space));
  if (year < 1900) year += 2000;
  utc.wYear = static_cast<WORD>(std::clamp(year, 0, 30000));
  rest = AfterSpaces(rest.substr(space + 1));
  return true;
}

// "hh:mm:ss", the seconds required. `rest` is left at the space after the seconds, or empty when none follows.
bool ReadClock(std::string_view& rest, SYSTEMTIME& utc) {
  const size_t hourEnd = rest.find(':');
  if (hourEnd == std::string_view::npos || hourEnd > 2) return false;
  utc.wHour = Number(rest.substr(0, hourEnd));
  rest.remove_prefix(hourEnd + 1);
  const size_t minuteEnd = rest.find(':');
  if (minuteEnd == std::string_view::npos || minuteEnd > 2) return false;
  utc.wMinute = Number(rest.substr(0, minuteEnd));
  rest.remove_prefix(minuteEnd + 1);
  const size_t secondEnd = rest.find(' ');
  if (secondEnd == std::string_view::npos) {
    if (rest.size() != 2) return false;
    utc.wSecond = Number(rest);
    rest = {};
    return true;
  }
  if (secondEnd > 2) return false;
  utc.wSecond = Number(rest.substr(0, secondEnd));
  rest.remove_prefix(secondEnd);
  return true;
}

// What to add to the clock reading in that zone to get UTC: "+hhmm", "-hhmm", CDT and CST; 0 for anything else.
long long ZoneOffsetSeconds(std::string_view zone) {
  if ((zone.starts_with('+') || zone.starts_with('-')) && zone.size() > 3) {
    const long long amount = (Number(zone.substr(1, 2)) * 60LL + Number(zone.substr(3))) * 60;
    return zone[0] == '+' ? -amount : amount;
  }
  if (StartsWithNoCase(zone, "CDT")) return 5 * 3600;
  if (StartsWithNoCase(zone, "CST")) return 6 * 3600;
  return 0;
}

// The instant of a UTC reading moved by some seconds, in the computer's local time; nothing for a reading that the
// calendar refuses.
std::optional<SYSTEMTIME> ShiftedToLocalTime(const SYSTEMTIME& utc, long long offsetSeconds) {
  FILETIME instant{};
  if (!SystemTimeToFileTime(&utc, &instant)) return std::nullopt;
  ULARGE_INTEGER ticks{};
  ticks.LowPart = instant.dwLowDateTime;
  ticks.HighPart = instant.dwHighDateTime;
  constexpr long long kTicksPerSecond = 10000000;
  const long long shifted = static_cast<long long>(ticks.QuadPart) + offsetSeconds * kTicksPerSecond;
  if (shifted < 0) return std::nullopt;
  ticks.QuadPart = static_cast<unsigned long long>(shifted);
  instant.dwLowDateTime = ticks.LowPart;
  instant.dwHighDateTime = ticks.HighPart;
  SYSTEMTIME shiftedUtc{};
  SYSTEMTIME local{};
  if (!FileTimeToSystemTime(&instant, &shiftedUtc) || !SystemTimeToTzSpecificLocalTime(nullptr, &shiftedUtc, &local)) {
    return std::nullopt;
  }
  local.wMilliseconds = 0;
  return local;
}

}  // namespace

std::string ExtractHeaderBlock(std::string_view text) {
  const std::optional<size_t> emptyLine = FindBodyStart(text);
  return std::string(UpToNul(emptyLine ? text.substr(0, *emptyLine) : text));
}

std::optional<std::string> GetLastHeaderValue(std::string_view headers, std::string_view name) {
  std::optional<std::string> last;
  for (const HeaderField& field : GetHeaderFields(headers)) {
    if (EqualsNoCase(field.name, name)) last = std::string(field.value);
  }
  if (!last) return last;
  // Continuation lines are part of the value.
  std::string unfolded;
  unfolded.reserve(last->size());
  for (const char c : *last) {
    if (c != '\r' && c != '\n') unfolded += c;
  }
  return unfolded;
}

MimeTreeNode ParseMimeTree(std::string_view buffer, uint32_t offset, uint32_t length, int level) {
  MimeTreeNode root;
  const std::string_view span = buffer.substr(std::min<size_t>(offset, buffer.size()), length);
  std::string header = ExtractHeaderBlock(span);
  const std::string type = ContentTypeOf(header);
  if (!StartsWithNoCase(type, "multipart")) {
    root.children.push_back(Leaf(offset, length, std::move(header)));
    return root;
  }
  root.offset = offset;
  root.header = header;
  const std::string boundary(GetHeaderParameter(type, "boundary").value_or(std::string_view()));
  const std::string delimiter = std::string("--" + boundary).substr(0, kMaxDelimiter);
  DelimiterFinder finder(delimiter);

  // Where the delimiter stands with one of its followers after it.
  const auto delimiterAt = [&](size_t place) {
    return place + delimiter.size() < span.size() && EqualsNoCase(span.substr(place, delimiter.size()), delimiter)
           && kDelimiterFollowers.find(span[place + delimiter.size()]) != std::string_view::npos;
  };
  const auto nextDelimiterLine = [&](size_t from) {
    for (size_t place = finder.Next(span, from); place != std::string_view::npos;
         place = finder.Next(span, place + finder.size())) {
      if (place + finder.size() < span.size()
          && kDelimiterFollowers.find(span[place + finder.size()]) != std::string_view::npos) {
        return place;
      }
    }
    return std::string_view::npos;
  };

  // Where the part that is being read began, while there is one.
  constexpr size_t kNoPart = std::string_view::npos;
  size_t pending = kNoPart;
  bool foundAny = false;
  size_t scan = header.size();
  while (true) {
    const size_t line = nextDelimiterLine(scan);
    if (line == std::string_view::npos) break;
    foundAny = true;
    size_t place = line;
    if (pending != kNoPart) {
      // A part's header block never reaches past the delimiter line that ends the part.
      std::string partHeader = ExtractHeaderBlock(span.substr(pending, line - pending));
      if (IsMultipart(partHeader) && level < kMaxMimeNesting) {
        MimeTreeNode child = ParseMimeTree(buffer, static_cast<uint32_t>(offset + pending),
                                           static_cast<uint32_t>(span.size() - pending), level + 1);
        uint32_t end = child.offset;
        GetMimeTreeEnd(child, end);
        root.children.push_back(std::move(child));
        if (end > offset + line) {
          place = std::min<size_t>(end - offset, span.size());
          while (place < span.size() && (span[place] == '\r' || span[place] == '\n'))
            ++place;
          const size_t lineEnd = span.find('\n', place);
          place = lineEnd == std::string_view::npos ? span.size() : lineEnd + 1;
        }
      } else {
        if (IsMultipart(partHeader)) MarkPlainText(partHeader);
        root.children.push_back(
            Leaf(static_cast<uint32_t>(offset + pending), static_cast<uint32_t>(line - pending), partHeader));
      }
      pending = kNoPart;
    }
    if (!delimiterAt(place)) {
      scan = place;
      continue;
    }
    if (span.substr(place + finder.size()).starts_with("--")) break;
    pending = place;
    scan = place + finder.size();
    finder.Restart();
  }
  if (pending != kNoPart) {
    std::string partHeader = ExtractHeaderBlock(span.substr(pending));
    if (IsMultipart(partHeader)) MarkPlainText(partHeader);
    root.children.push_back(Leaf(static_cast<uint32_t>(offset + pending), static_cast<uint32_t>(span.size() - pending),
                                 std::move(partHeader)));
  }
  if (!foundAny) {
    MarkPlainText(header);
    root.children.push_back(Leaf(offset, static_cast<uint32_t>(span.size()), std::move(header)));
  }
  return root;
}

void GetMimeTreeEnd(const MimeTreeNode& node, uint32_t& end) {
  end = std::max(end, node.offset + node.length);
  for (const MimeTreeNode& child : node.children)
    GetMimeTreeEnd(child, end);
}

namespace {

// Whether the text of a part with this Content-Type can be read: it names no charset, or one that converts.
bool CanReadText(const std::optional<std::string>& type) {
  if (!type) return true;
  const std::string_view charset = GetHeaderParameter(*type, "charset").value_or(std::string_view());
  if (charset.empty()) return true;
  const UINT codePage = CharsetToCodePage(charset);
  return codePage != 0 && CanConvertCodePage(codePage);
}

}  // namespace

bool IsAttachmentHeader(const std::string* headers) {
  if (!headers) return true;
  if (const auto disposition = GetLastHeaderValue(*headers, "Content-Disposition");
      disposition && StartsWithNoCase(Trimmed(*disposition, " \r\n\t"), "attachment")) {
    return true;
  }
  const std::optional<std::string> type = GetLastHeaderValue(*headers, "Content-Type");
  // A text that cannot be converted stays a part with its own bytes and label, rather than become an empty body.
  if (!CanReadText(type)) return true;
  if (type) {
    if (const auto name = GetHeaderParameter(*type, "name"); name && !name->empty()) return true;
    const std::string_view main = Trimmed(GetHeaderMainValue(*type));
    if (EqualsNoCase(main, "text/plain") || EqualsNoCase(main, "text/html")) return false;
  }
  return GetHeaderValue(*headers, "Content-ID") || GetHeaderValue(*headers, "Content-Location");
}

NameAddress SplitNameAddress(std::string_view text, UINT codePage) {
  NameAddress result;
  const size_t angle = text.find('<');
  std::string_view name = angle == std::string_view::npos ? std::string_view() : text.substr(0, angle);
  const std::string_view address = angle == std::string_view::npos ? text : text.substr(angle);
  name = Trimmed(name, " \"<>");
  if (name.size() > 1 && name.starts_with("\\\"")) name = Trimmed(name, " \"\\");
  result.address = Trimmed(address, " \"<>");
  result.name = DecodeMimeHeaderCp(name, codePage);
  // A name is one line; a line break decoded from it says nothing that a space does not.
  std::ranges::replace(result.name, '\r', ' ');
  std::ranges::replace(result.name, '\n', ' ');
  return result;
}

std::optional<SYSTEMTIME> ParseRfc822Date(std::string_view value) {
  if (const size_t semicolon = value.rfind(';'); semicolon != std::string_view::npos) {
    value.remove_prefix(semicolon + 1);
  }
  if (value.size() >= kMaxDateText) return std::nullopt;
  if (const size_t comma = value.find(','); comma != std::string_view::npos) value.remove_prefix(comma + 1);
  SYSTEMTIME utc{};
  std::string_view rest = AfterSpaces(value);
  if (!ReadDay(rest, utc) || !ReadClock(rest, utc)) return std::nullopt;
  return ShiftedToLocalTime(utc, rest.empty() ? 0 : ZoneOffsetSeconds(AfterSpaces(rest.substr(1))));
}

void SetMimeHeader(CAttachment& part, std::string_view name, std::string_view value) {
  const std::string field = SafeFieldName(name);
  const std::string line = field + ": " + FoldSafe(Trimmed(value, " \r\n\t"));
  if (field.empty() || Trimmed(value, " \r\n\t").empty()) return;
  // The header ends at its first empty line, whichever line ends the part uses.
  const std::string& text = part.partText;
  std::optional<size_t> emptyLine = FindBodyStart(text);
  if (text.starts_with('\n') || text.starts_with(kCrlf)) emptyLine = 0;
  std::string header = emptyLine ? text.substr(0, *emptyLine) : text;
  std::string body = emptyLine ? text.substr(*emptyLine) : std::string(kCrlf);
  if (!header.empty() && !header.ends_with('\n')) header += kCrlf;
  if (const std::optional<HeaderField> old = GetHeaderValue(header, field)) {
    header.replace(old->start, old->end - old->start, line + std::string(kCrlf));
  } else {
    header += line;
    header += kCrlf;
  }
  part.partText = header + body;
}

void SetMetaCharsetUtf8(std::string& html) {
  for (size_t open = html.find('<'); open != std::string::npos; open = html.find('<', open + 1)) {
    const std::string_view after = std::string_view(html).substr(open + 1);
    if (StartsWithNoCase(after, "body")) return;
    if (!StartsWithNoCase(after, "meta")) continue;
    const size_t close = html.find('>', open);
    if (close == std::string::npos) return;
    const std::string tag = ToLowerAscii(std::string_view(html).substr(open, close - open));
    const size_t charset = tag.find("charset=");
    if (charset == std::string::npos) {
      open = close;
      continue;
    }
    size_t start = charset + 8;
    if (start < tag.size() && tag[start] == '"') ++start;
    const size_t end = tag.find('"', start);
    if (end == std::string::npos) return;
    if (!tag.substr(start, end - start).starts_with("utf-8")) html.replace(open + start, end - start, "utf-8");
    return;
  }
}

// ---- MessageLoader

void MessageLoader::SetText(std::string text) {
  buffer_ = std::move(text);
  header_ = ExtractHeaderBlock(buffer_);
}

void MessageLoader::Release() {
  buffer_ = std::string();
  spans_.clear();
  textBody.clear();
  htmlBody.clear();
}

void MessageLoader::LoadRecipientsFromHeader(std::string_view name, CSmtpMessage& message) const {
  std::string joined;
  for (const HeaderField& field : GetHeaderFields(header_)) {
    if (!EqualsNoCase(field.name, name)) continue;
    const std::string_view value = Trimmed(field.value, ",; \r\n\t");
    if (value.empty()) continue;
    if (!joined.empty()) joined += ',';
    joined += value;
  }
  const uint32_t kind = EqualsNoCase(name, "To")   ? RecipientKind::To
                        : EqualsNoCase(name, "Cc") ? RecipientKind::Cc
                                                   : RecipientKind::Bcc;
  for (const std::string& item : SplitAddressList(Trimmed(joined, ","))) {
    const NameAddress entry = SplitNameAddress(item, loadCodePage);
    message.AddRecipient(entry.address, entry.name, kind);
  }
}

std::string MessageLoader::DecodeTextPart(const MimeTreeNode* node) {
  if (!node || node->offset >= buffer_.size()) return {};
  const std::string_view text = NodeText(buffer_, *node);
  const std::optional<std::string> type = GetLastHeaderValue(node->header, "Content-Type");
  const std::string charset(type ? GetHeaderParameter(*type, "charset").value_or(std::string_view()) : "");
  UINT codePage = loadCodePage;
  if (const UINT named = CharsetToCodePage(charset); named != 0 && CanConvertCodePage(named)) {
    codePage = named;
    loadCodePage = named;
  }
  const std::optional<size_t> emptyLine = FindBodyStart(text);
  if (!emptyLine) return {};
  size_t start = *emptyLine;
  if (start < text.size() && text[start] == '\r') ++start;
  if (start < text.size() && text[start] == '\n') ++start;
  if (start >= text.size()) return {};
  std::string_view body = text.substr(start);
  const std::string encoding(Trimmed(GetLastHeaderValue(node->header, "Content-Transfer-Encoding").value_or("")));
  std::string bytes;
  if (EqualsNoCase(encoding, "base64")) {
    bytes = Base64Decode(body);
  } else if (EqualsNoCase(encoding, "quoted-printable")) {
    if (body.ends_with(kCrlf)) body.remove_suffix(kCrlf.size());
    bytes = QuotedPrintableDecode(body);
  } else if (EqualsNoCase(encoding, "uuencode") || EqualsNoCase(encoding, "x-uue")
             || EqualsNoCase(encoding, "x-uuencode") || EqualsNoCase(encoding, "uue")) {
    bytes = UuDecode(body);
  } else {
    bytes = body;
  }
  if (EqualsNoCase(charset, "utf-8") && bytes.size() > 3 && bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  // Through UTF-16 for every code page, so that no broken sequence is taken into the message.
  return WStringToMultiByte(MultiByteToWString(bytes, codePage), CP_UTF8);
}

void MessageLoader::FindBodyParts(MimeTreeNode& node) {
  if (node.children.empty()) return;
  MimeTreeNode& first = node.children.front();
  if (IsAttachmentHeader(&first.header)) return;
  const std::string firstType = ContentTypeOf(first.header);
  if (StartsWithNoCase(firstType, "multipart")) {
    FindBodyParts(first);
    return;
  }
  textBody.clear();
  if (IsPlainTextType(firstType) && node.children.size() > 1) {
    MimeTreeNode& second = node.children[1];
    const std::string secondType = ContentTypeOf(second.header);
    if (StartsWithNoCase(secondType, "multipart/alternative") || StartsWithNoCase(secondType, "multipart/related")) {
      FindBodyPartsInList(second.children);
      const auto takeFirstAsText = [&] {
        textBody = DecodeTextPart(&first);
        first.consumed = true;
        textFound = true;
      };
      if (!htmlFound && !textFound) {
        if (!second.children.empty() && StartsWithNoCase(ContentTypeOf(second.children[0].header), "text/htm")) {
          takeFirstAsText();
          htmlBody = DecodeTextPart(&second.children[0]);
          htmlFound = true;
          return;
        }
      } else {
        if (!htmlFound) {
          takeFirstAsText();
          for (MimeTreeNode& child : second.children)
            child.consumed = false;
        } else if (!textFound) {
          takeFirstAsText();
        }
        return;
      }
    }
  }
  FindBodyPartsInList(node.children);
}

void MessageLoader::FindBodyPartsInList(std::vector<MimeTreeNode>& list) {
  bool choseText = false;
  for (size_t i = 0; i < list.size(); ++i) {
    MimeTreeNode& element = list[i];
    if (IsAttachmentHeader(&element.header)) continue;
    if (htmlFound) return;
    const std::string type = ContentTypeOf(element.header);
    if (i == 0 && StartsWithNoCase(type, "multipart")) {
      FindBodyPartsInList(element.children);
      return;
    }
    if (StartsWithNoCase(type, "text/htm") || StartsWithNoCase(type, "htm")) {
      htmlBody = DecodeTextPart(&element);
      element.consumed = true;
      htmlFound = true;
      return;
    }
    if (choseText) return;
    if (!type.empty() && !IsPlainTextType(type)) return;
    textBody = DecodeTextPart(&element);
    element.consumed = true;
    textFound = true;
    choseText = true;
  }
}

void MessageLoader::CollectLeafParts(std::vector<MimeTreeNode>& list) {
  for (MimeTreeNode& node : list) {
    if (!node.children.empty()) {
      CollectLeafParts(node.children);
    } else if (!node.consumed) {
      spans_.push_back({node.offset, node.length, std::move(node.header)});
    }
  }
}

void MessageLoader::MakePart(const MessagePartSpan& span, CSmtpMessage& message) const {
  std::string_view text = std::string_view(buffer_).substr(span.offset, span.length);
  std::string partText;
  if (span.offset == 0) {
    // The message is a single part: only its MIME header lines belong to the part, so that the old message's own
    // addresses and subject do not come back inside it.
    const std::optional<size_t> emptyLine = FindBodyStart(text);
    for (const HeaderField& field : GetHeaderFields(span.header)) {
      if (!StartsWithNoCase(field.name, "Content-")) continue;
      partText += std::string_view(span.header).substr(field.start, field.end - field.start);
      if (!partText.ends_with('\n')) partText += kCrlf;
    }
    partText += emptyLine ? text.substr(*emptyLine) : std::string_view("\r\n");
    text = partText;
  } else if (text.starts_with('-')) {
    if (const size_t lineFeed = text.find('\n'); lineFeed != std::string_view::npos) text.remove_prefix(lineFeed + 1);
  }
  // The builder joins parts with CR LF; a part read with bare line feeds takes the same line ends. The part's text is
  // copied out of the loaded text once, here.
  CAttachment part(NormalizeCrlf(text));
  if (const auto id = GetLastHeaderValue(span.header, "Content-ID")) part.contentId = Trimmed(*id, "<> \t");
  std::optional<std::string> type = GetLastHeaderValue(span.header, "Content-Type");
  if (type) {
    if (const auto name = GetHeaderParameter(*type, "name")) part.fileName = DecodeMimeHeaderCp(*name, CP_UTF8);
  }
  if (const auto location = GetLastHeaderValue(span.header, "Content-Location")) {
    part.location = Trimmed(*location);
    if (!part.location.empty() && part.fileName.empty()) {
      const size_t slash = part.location.find_last_of("\\/");
      part.fileName = slash == std::string::npos ? part.location : part.location.substr(slash + 1);
      const std::string old(Trimmed(type.value_or(""), "\t\r\n ;"));
      SetMimeHeader(part, "Content-Type", old + ";\r\n\tname=\"" + QuotedStringContent(part.fileName) + "\";");
    }
  }
  message.parts.push_back(std::move(part));
}

bool MessageLoader::ReadBodiesAndParts(CSmtpMessage& message) {
  MimeTreeNode root = ParseMimeTree(buffer_, 0, static_cast<uint32_t>(buffer_.size()));
  textBody.clear();
  htmlBody.clear();
  textFound = false;
  htmlFound = false;
  FindBodyParts(root);
  if (htmlFound) SetMetaCharsetUtf8(htmlBody);
  if (htmlFound) {
    message.BodyFormat = 1;
    message.BodyText = NormalizeCrlf(htmlBody);
    if (textFound) message.AltBody = NormalizeCrlf(textBody);
  } else if (textFound) {
    message.BodyFormat = 0;
    message.BodyText = NormalizeCrlf(textBody);
  }
  spans_.clear();
  CollectLeafParts(root.children);
  for (const MessagePartSpan& span : spans_) {
    if (span.length > 0 && static_cast<size_t>(span.offset) + span.length <= buffer_.size()) MakePart(span, message);
  }
  spans_.clear();
  return htmlFound;
}
