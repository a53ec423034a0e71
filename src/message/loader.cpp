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
#include "message/delimiter_finder.h"
#include "message/header_safety.h"

namespace {

constexpr std::string_view kFieldNameCharacters =
    "!\"#$%&'()*+,-./0123456789;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";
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

// A display name decoded to UTF-8. A name is one line; a line break decoded from it says nothing that a space does not.
std::string DecodedName(std::string_view name, UINT codePage) {
  std::string decoded = DecodeMimeHeaderCp(name, codePage);
  std::ranges::replace(decoded, '\r', ' ');
  std::ranges::replace(decoded, '\n', ' ');
  return decoded;
}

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
  const std::string_view yearText = rest.substr(0, space);
  int year = LeadingInteger(yearText);
  // Two digits name a year from 1950 to 2049, three a year from 1900 on (RFC 5322, section 4.3).
  const size_t digits = std::min(yearText.find_first_not_of("0123456789"), yearText.size());
  if (digits <= 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (digits == 3) {
    year += 1900;
  }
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

// What to add to the clock reading in that zone to get UTC: "+hhmm", "-hhmm" and the named zones; 0 for anything else.
long long ZoneOffsetSeconds(std::string_view zone) {
  if ((zone.starts_with('+') || zone.starts_with('-')) && zone.size() > 3) {
    const long long amount = (Number(zone.substr(1, 2)) * 60LL + Number(zone.substr(3))) * 60;
    return zone[0] == '+' ? -amount : amount;
  }
  // The zone names of RFC 5322, section 4.3; the military letters say nothing reliable and count as UTC.
  constexpr std::pair<std::string_view, int> kZones[] = {
      {"UT", 0},  {"GMT", 0}, {"EST", 5}, {"EDT", 4}, {"CST", 6},
      {"CDT", 5}, {"MST", 7}, {"MDT", 6}, {"PST", 8}, {"PDT", 7},
  };
  const std::string_view name = zone.substr(
      0, std::min(zone.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"), zone.size()));
  for (const auto& [zoneName, hoursBehind] : kZones) {
    if (EqualsNoCase(name, zoneName)) return hoursBehind * 3600LL;
  }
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

HeaderSplit SplitHeader(std::string_view text) {
  size_t line = 0;
  // The delimiter line in front of a part of a multipart entity.
  if (text.starts_with("--")) {
    const size_t lineFeed = text.find('\n');
    line = lineFeed == std::string_view::npos ? text.size() : lineFeed + 1;
  }
  const size_t firstField = line;
  while (line < text.size()) {
    const size_t lineFeed = text.find('\n', line);
    const size_t next = lineFeed == std::string_view::npos ? text.size() : lineFeed + 1;
    const std::string_view content = Trimmed(text.substr(line, next - line), "\r\n");
    if (content.empty()) return {line, next};
    const bool continuation = line > firstField && (content[0] == ' ' || content[0] == '\t');
    // A field name is printable ASCII up to its colon (RFC 5322, section 2.2); a "From " line is a mailbox's
    // separator, which readers pass over.
    const size_t nameEnd = content.find_first_not_of(kFieldNameCharacters);
    const bool field = nameEnd != std::string_view::npos && content[nameEnd] == ':';
    if (!continuation && !field && !content.starts_with("From ")) return {line, line};
    line = next;
  }
  return {text.size(), text.size()};
}

std::string ExtractHeaderBlock(std::string_view text) {
  return std::string(UpToNul(text.substr(0, SplitHeader(text).headerEnd)));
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
  const std::string boundary = GetMimeParameter(type, "boundary").value_or(std::string());
  const auto plainLeaf = [&] {
    MarkPlainText(header);
    root.children.push_back(Leaf(offset, static_cast<uint32_t>(span.size()), std::move(header)));
    return std::move(root);
  };
  // Without a boundary nothing can be split: "--" alone would stand at the start of every signature line.
  if (boundary.empty()) return plainLeaf();
  DelimiterFinder finder("--" + boundary, LetterCase::Ignored);

  // A delimiter line stands at the start of a line: "--", the boundary, "--" for the closing one, any blanks, and the
  // line's end (RFC 2046, section 5.1.1).
  struct DelimiterLine {
    size_t start;
    size_t end;
    bool closing;
  };
  const auto nextDelimiterLine = [&](size_t from) -> std::optional<DelimiterLine> {
    for (size_t place = finder.Next(span, from); place != std::string_view::npos;
         place = finder.Next(span, place + finder.size())) {
      if (!DelimiterFinder::AtLineStart(span, place, 0)) continue;
      size_t after = place + finder.size();
      const bool closing = span.substr(after).starts_with("--");
      if (closing) after += 2;
      while (after < span.size() && (span[after] == ' ' || span[after] == '\t'))
        ++after;
      if (after < span.size() && span[after] != '\r' && span[after] != '\n') continue;
      if (span.substr(after).starts_with("\r\n")) {
        after += 2;
      } else if (after < span.size()) {
        ++after;
      }
      finder.Restart();
      return DelimiterLine{place, after, closing};
    }
    return std::nullopt;
  };

  // A part runs from its delimiter line to the next one, so that a nested entity, however damaged, never reaches
  // into its siblings.
  // The parts of a digest are messages unless they say otherwise (RFC 2046, section 5.1.5).
  const bool digest = StartsWithNoCase(type, "multipart/digest");
  const auto addPart = [&](size_t start, size_t end) {
    std::string partHeader = ExtractHeaderBlock(span.substr(start, end - start));
    if (digest && !GetLastHeaderValue(partHeader, "Content-Type")) {
      InsertHeaderLine(partHeader, "Content-Type", "message/rfc822");
    }
    if (IsMultipart(partHeader) && level < kMaxMimeNesting) {
      root.children.push_back(
          ParseMimeTree(buffer, static_cast<uint32_t>(offset + start), static_cast<uint32_t>(end - start), level + 1));
      return;
    }
    if (IsMultipart(partHeader)) MarkPlainText(partHeader);
    root.children.push_back(
        Leaf(static_cast<uint32_t>(offset + start), static_cast<uint32_t>(end - start), std::move(partHeader)));
  };

  std::optional<size_t> pending;
  bool foundAny = false;
  for (std::optional<DelimiterLine> line = nextDelimiterLine(SplitHeader(span).bodyStart); line;
       line = nextDelimiterLine(line->end)) {
    foundAny = true;
    if (pending) addPart(*pending, line->start);
    pending.reset();
    if (line->closing) break;
    pending = line->start;
  }
  if (pending) addPart(*pending, span.size());
  if (!foundAny) return plainLeaf();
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
  const std::string charset = GetMimeParameter(*type, "charset").value_or(std::string());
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
    if (const auto name = GetMimeParameter(*type, "name"); name && !name->empty()) return true;
    const std::string_view main = Trimmed(GetHeaderMainValue(*type));
    if (EqualsNoCase(main, "text/plain") || EqualsNoCase(main, "text/html")) return false;
  }
  return GetHeaderValue(*headers, "Content-ID") || GetHeaderValue(*headers, "Content-Location");
}

NameAddress SplitNameAddress(std::string_view text, UINT codePage) {
  const std::vector<Mailbox> mailboxes = ParseAddressList(text);
  if (mailboxes.empty()) return {};
  return {DecodedName(mailboxes.front().name, codePage), mailboxes.front().address};
}

std::string ReadAddressList(std::string_view text, UINT codePage) {
  std::string list;
  for (const Mailbox& mailbox : ParseAddressList(text)) {
    if (mailbox.address.empty()) continue;
    if (!list.empty()) list += ", ";
    const std::string name = DecodedName(mailbox.name, codePage);
    if (!name.empty()) list += "\"" + QuotedStringContent(name) + "\" ";
    list += "<" + mailbox.address + ">";
  }
  return list;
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
  const std::string& text = part.partText.str();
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
  // A byte order mark that an editor wrote in front of the first header line is no part of the message.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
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
  const uint32_t kind = EqualsNoCase(name, "To")   ? RecipientKind::To
                        : EqualsNoCase(name, "Cc") ? RecipientKind::Cc
                                                   : RecipientKind::Bcc;
  for (const HeaderField& field : GetHeaderFields(header_)) {
    if (!EqualsNoCase(field.name, name)) continue;
    for (const Mailbox& mailbox : ParseAddressList(field.value)) {
      if (mailbox.address.empty()) continue;
      message.AddRecipient(mailbox.address, DecodedName(mailbox.name, loadCodePage), kind);
    }
  }
}

std::string MessageLoader::DecodeTextPart(const MimeTreeNode* node) {
  if (!node || node->offset >= buffer_.size()) return {};
  const std::string_view text = NodeText(buffer_, *node);
  const std::optional<std::string> type = GetLastHeaderValue(node->header, "Content-Type");
  const std::string charset = type ? GetMimeParameter(*type, "charset").value_or(std::string()) : std::string();
  UINT codePage = loadCodePage;
  if (const UINT named = CharsetToCodePage(charset); named != 0 && CanConvertCodePage(named)) {
    codePage = named;
    loadCodePage = named;
  }
  const size_t start = SplitHeader(text).bodyStart;
  if (start >= text.size()) return {};
  std::string_view body = text.substr(start);
  const std::string encoding(Trimmed(GetLastHeaderValue(node->header, "Content-Transfer-Encoding").value_or("")));
  // A body without a transfer encoding is read where it stands in the loaded text, not copied first.
  std::string decoded;
  std::string_view bytes = body;
  if (EqualsNoCase(encoding, "base64")) {
    bytes = decoded = Base64Decode(body);
  } else if (EqualsNoCase(encoding, "quoted-printable")) {
    if (body.ends_with(kCrlf)) body.remove_suffix(kCrlf.size());
    bytes = decoded = QuotedPrintableDecode(body);
  } else if (EqualsNoCase(encoding, "uuencode") || EqualsNoCase(encoding, "x-uue")
             || EqualsNoCase(encoding, "x-uuencode") || EqualsNoCase(encoding, "uue")) {
    bytes = decoded = UuDecode(body);
  }
  if (codePage == CP_UTF8 && bytes.size() > 3 && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  // Through UTF-16 for every code page, so that no broken sequence is taken into the message. The texts of the
  // message end at a NUL, so a NUL byte becomes U+FFFD and what follows it is kept. UTF-16 is read whole.
  if (codePage == kCodePageUtf16Le || codePage == kCodePageUtf16Be) {
    std::wstring wide = MultiByteToWString(bytes, codePage);
    return WStringToMultiByte(wide, CP_UTF8);
  }
  std::string utf8;
  utf8.reserve(bytes.size());
  for (size_t from = 0; from <= bytes.size();) {
    const size_t nul = std::min(bytes.find('\0', from), bytes.size());
    if (from > 0) utf8 += "\xEF\xBF\xBD";
    utf8 += WStringToMultiByte(MultiByteToWString(bytes.substr(from, nul - from), codePage), CP_UTF8);
    from = nul + 1;
  }
  return utf8;
}

void MessageLoader::FindBodyParts(MimeTreeNode& node) {
  if (node.children.empty()) return;
  MimeTreeNode& first = node.children.front();
  if (IsAttachmentHeader(&first.header)) return;
  const std::string firstType = ContentTypeOf(first.header);
  if (StartsWithNoCase(firstType, "multipart")) {
    FindBodyParts(first);
    // An entity with nothing in it holds no body, and the body is then among the parts after it.
    if (textFound || htmlFound) return;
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

bool MessageLoader::HasBody(const MimeTreeNode& node) const {
  const std::string_view text = NodeText(buffer_, node);
  const size_t start = SplitHeader(text).bodyStart;
  return start < text.size() && text.find_first_not_of(" \t\r\n", start) != std::string_view::npos;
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
      if (textFound || htmlFound) return;
      continue;
    }
    if (element.children.empty() && !HasBody(element)) continue;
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
  std::optional<std::string> retyped;
  if (span.offset == 0) {
    // The message is a single part: only its MIME header lines belong to the part, so that the old message's own
    // addresses and subject do not come back inside it.
    for (const HeaderField& field : GetHeaderFields(span.header)) {
      if (!StartsWithNoCase(field.name, "Content-")) continue;
      partText += std::string_view(span.header).substr(field.start, field.end - field.start);
      if (!partText.ends_with('\n')) partText += kCrlf;
    }
    partText += kCrlf;
    partText += text.substr(std::min(SplitHeader(text).bodyStart, text.size()));
  } else {
    if (text.starts_with('-')) {
      const size_t lineFeed = text.find('\n');
      text.remove_prefix(lineFeed == std::string_view::npos ? text.size() : lineFeed + 1);
    }
    const HeaderSplit split = SplitHeader(text);
    partText = text;
    // A header block that runs into the body gets the empty line that it lacks.
    if (split.headerEnd == split.bodyStart) {
      partText.insert(split.headerEnd, split.headerEnd > 0 && text[split.headerEnd - 1] != '\n' ? "\r\n\r\n" : "\r\n");
    }
    // The type that the reader gave the part travels with it, since the builder gives it another parent: a part of a
    // digest is a message without saying so, and a multipart entity that could not be split is text.
    const auto ownType = GetLastHeaderValue(text.substr(0, split.headerEnd), "Content-Type");
    const auto readType = GetLastHeaderValue(span.header, "Content-Type");
    if (readType && readType != ownType) retyped = *readType;
  }
  // The builder joins parts with CR LF; a part read with bare line feeds takes the same line ends. The line break in
  // front of the next delimiter is part of the text, so one that the last part lacks is added. The part's text is
  // copied out of the loaded text once, here.
  std::string normalized = NormalizeCrlf(partText);
  if (!normalized.ends_with(kCrlf)) normalized += kCrlf;
  CAttachment part(std::move(normalized));
  if (retyped) SetMimeHeader(part, "Content-Type", *retyped);
  if (const auto id = GetLastHeaderValue(span.header, "Content-ID")) part.contentId = Trimmed(*id, "<> \t");
  std::optional<std::string> type = GetLastHeaderValue(span.header, "Content-Type");
  std::optional<std::string> name = type ? GetMimeParameter(*type, "name") : std::nullopt;
  if (!name || name->empty()) {
    if (const auto disposition = GetLastHeaderValue(span.header, "Content-Disposition")) {
      name = GetMimeParameter(*disposition, "filename");
    }
  }
  if (name) part.fileName = DecodeMimeHeaderCp(*name, CP_UTF8);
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
