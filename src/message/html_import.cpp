// HTML documents become the HTML body, with the pictures they name carried along as inline parts; and the pictures
// of a loaded HTML body are linked to the parts that the message already holds.
#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "foundation/base64.h"
#include "foundation/code_page.h"
#include "foundation/file_handle.h"
#include "foundation/format.h"
#include "foundation/text.h"
#include "message/html_references.h"
#include "message/loader.h"
#include "message/message.h"

namespace {

constexpr std::string_view kReadFileTag = "[ReadFileToString]";
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

bool IsBlankOrLineFeed(char c) { return c == ' ' || c == '\n'; }

std::string_view AfterLastSeparator(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string DataUriPartName(std::string_view type) {
  if (EqualsNoCase(type, "image/png")) return "unnamed.png";
  if (EqualsNoCase(type, "image/gif")) return "unnamed.gif";
  if (EqualsNoCase(type, "image/bmp")) return "unnamed.bmp";
  if (EqualsNoCase(type, "image/jpg") || EqualsNoCase(type, "image/jpeg")) return "unnamed.jpg";
  return "unnamed.dat";
}

// The smallest part index in a range of the sorted locations, in constant time after the table is made.
class RangeMinimum {
 public:
  explicit RangeMinimum(const std::vector<std::pair<std::string, size_t>>& entries) {
    levels_.emplace_back();
    for (const auto& entry : entries)
      levels_[0].push_back(entry.second);
    for (size_t width = 2; width <= entries.size(); width *= 2) {
      const std::vector<size_t>& below = levels_.back();
      std::vector<size_t> level(entries.size() - width + 1);
      for (size_t i = 0; i < level.size(); ++i)
        level[i] = std::min(below[i], below[i + width / 2]);
      levels_.push_back(std::move(level));
    }
  }

  // The smallest index in [from, to); SIZE_MAX for an empty range.
  size_t Query(size_t from, size_t to) const {
    if (from >= to) return SIZE_MAX;
    size_t level = 0;
    while ((size_t{2} << level) <= to - from)
      ++level;
    return std::min(levels_[level][from], levels_[level][to - (size_t{1} << level)]);
  }

 private:
  std::vector<std::vector<size_t>> levels_;
};

}  // namespace

bool IsWebAddress(std::string_view path) {
  return StartsWithNoCase(path, "http://") || StartsWithNoCase(path, "https://");
}

std::string ResolveResourcePath(std::string_view base, std::string_view reference) {
  if (reference.find(':') != std::string_view::npos || reference.starts_with("\\\\")) return std::string(reference);
  const bool web = IsWebAddress(base);
  const char separator = web ? '/' : '\\';
  const char other = web ? '\\' : '/';
  const size_t last = base.rfind(separator);
  std::string folder(last == std::string_view::npos ? std::string_view() : base.substr(0, last + 1));
  if (web && (reference.starts_with('/') || reference.starts_with('\\'))) {
    if (const size_t scheme = folder.find("://"); scheme != std::string::npos) {
      if (const size_t hostEnd = folder.find('/', scheme + 3); hostEnd != std::string::npos) folder.resize(hostEnd);
    }
  }
  std::string result = folder;
  result.reserve(folder.size() + reference.size());
  for (const char c : reference)
    result += c == other ? separator : c;
  return result;
}

std::string ScanHtmlReferences(std::string_view text, const ReferenceScan& scan,
                               const std::function<std::string(std::string_view)>& replace) {
  constexpr size_t npos = std::string_view::npos;
  std::string out;
  out.reserve(text.size() * 2);
  size_t current = 0;
  // Where a search for the end of a quoted and of an unquoted value last found none: nothing later can find one, so
  // a text full of values that never end is searched once.
  size_t endlessFrom[2] = {npos, npos};
  const auto skipBlanks = [&](size_t at) {
    while (at < text.size() && text[at] == ' ')
      ++at;
    return at;
  };
  while (true) {
    const size_t open = text.find('<', current);
    if (open == npos || open + 1 >= text.size()) break;
    size_t cursor = open + 1;
    bool tagDone = false;
    bool textDone = false;
    while (!tagDone && !textDone) {
      size_t token = text.find_first_of(" \n<>", cursor);
      if (token == npos) {
        textDone = true;
        break;
      }
      while (token < text.size() && IsBlankOrLineFeed(text[token]))
        ++token;
      if (token >= text.size()) {
        textDone = true;
        break;
      }
      if (text[token] == '<' || text[token] == '>') {
        out.append(text.substr(current, token - current));
        current = token;
        tagDone = true;
        break;
      }
      const std::string_view rest = text.substr(token);
      size_t nameLength = 0;
      if (StartsWithNoCase(rest, "src")) {
        nameLength = 3;
      } else if (!scan.srcOnly && StartsWithNoCase(rest, "background")) {
        nameLength = 10;
      } else {
        cursor = token + 1;
        continue;
      }
      size_t at = skipBlanks(token + nameLength);
      if (at >= text.size()) {
        textDone = true;
        break;
      }
      if (text[at] != '=') {
        cursor = at;
        continue;
      }
      at = skipBlanks(at + 1);
      if (at >= text.size()) {
        textDone = true;
        break;
      }
      const bool quoted = text[at] == '"';
      const size_t valueStart = quoted ? at + 1 : at;
      if (scan.skipWeb && IsWebAddress(text.substr(valueStart))) {
        cursor = valueStart;
        continue;
      }
      size_t& endless = endlessFrom[quoted ? 0 : 1];
      const size_t valueEnd = valueStart >= endless ? npos : text.find_first_of(quoted ? "\">" : " >", valueStart);
      if (valueEnd == npos) {
        endless = std::min(endless, valueStart);
        out.append(text.substr(current, valueStart - current));
        current = valueStart;
        tagDone = true;
        break;
      }
      out.append(text.substr(current, valueStart - current));
      if (!quoted) out += '"';
      std::string_view value = text.substr(valueStart, valueEnd - valueStart);
      if (scan.cleanValues) {
        value = Trimmed(value, "\" ");
        if (StartsWithNoCase(value, "file:///")) {
          value.remove_prefix(8);
        } else if (StartsWithNoCase(value, "file://")) {
          value.remove_prefix(7);
        }
      }
      out += replace(value);
      out += '"';
      const size_t after = text[valueEnd] == '"' ? valueEnd + 1 : valueEnd;
      // Only the first reference of a tag is rewritten; the rest of the tag follows as it stands.
      const size_t close = text.find('>', after);
      if (close == npos) {
        current = after;
        textDone = true;
        break;
      }
      out.append(text.substr(after, close - after));
      current = close;
      tagDone = true;
    }
    if (textDone) break;
  }
  out.append(text.substr(current));
  return out;
}

bool CSmtpMessage::ReadFileToString(std::wstring_view path, std::string& output) {
  std::optional<std::string> bytes = ReadWholeFile(path);
  if (!bytes) {
    lastError = FormatNativeError(GetLastError(), kReadFileTag);
    return false;
  }
  if (bytes->size() > kUtf8Mark.size() && bytes->starts_with(kUtf8Mark)) bytes->erase(0, kUtf8Mark.size());
  output = std::move(*bytes);
  return true;
}

std::string CSmtpMessage::EmbedDataUri(std::string_view uri) {
  const size_t semicolon = uri.find(';');
  if (semicolon == std::string_view::npos) return {};
  const size_t comma = uri.find(',', semicolon + 1);
  if (comma == std::string_view::npos) return {};
  std::string type(Trimmed(uri.substr(0, semicolon), " \r\n\t"));
  if (type.empty()) type = "application/octet-stream";
  const std::string bytes = Base64Decode(uri.substr(comma + 1));
  if (bytes.empty()) return {};
  const std::string contentId = NewContentIdForLength(bytes.size());
  if (!AddAttachmentData(DataUriPartName(type), bytes, contentId, type)) return {};
  return "cid:" + contentId;
}

bool CSmtpMessage::ImportHtml(std::string_view html, std::string_view givenBase, const HtmlImportOptions& options) {
  const std::string text = NormalizeCrlf(html);
  std::string base(givenBase);
  const char separator = IsWebAddress(base) ? '/' : '\\';
  if (options.addSeparator && !base.empty() && !base.ends_with(separator)) base += separator;

  std::map<std::string, std::string> embedded;
  const auto replace = [&](std::string_view value) -> std::string {
    if (StartsWithNoCase(value, "data:")) {
      std::string replacement = EmbedDataUri(value.substr(5));
      return replacement.empty() ? std::string(value) : replacement;
    }
    const std::string resolved = ResolveResourcePath(base, value);
    // What a document from the web names may come only from the web.
    if (options.fetchedFromWeb && !IsWebAddress(resolved)) return std::string(value);
    std::string key = ToLowerAscii(resolved);
    if (const auto known = embedded.find(key); known != embedded.end()) return known->second;
    const std::string name(AfterLastSeparator(key));
    std::string path = resolved;
    ReplaceString(path, "%20", " ", Occurrences::All);
    const std::string contentId = AddInlineFile(WStringToMultiByte(MultiByteToWString(path, codePage), CP_UTF8),
                                                WStringToMultiByte(MultiByteToWString(name, codePage), CP_UTF8));
    if (contentId.empty()) return std::string(value);
    std::string replacement = "cid:" + contentId;
    embedded.emplace(std::move(key), replacement);
    return replacement;
  };
  BodyText = ScanHtmlReferences(text, {.srcOnly = false, .skipWeb = options.skipWeb, .cleanValues = true}, replace);
  BodyFormat = 1;
  return true;
}

bool CSmtpMessage::ImportMail(std::wstring_view path) {
  if (IsWebAddress(WStringToMultiByte(path, CP_UTF8))) {
    std::optional<std::string> bytes = DownloadUrl(WStringToMultiByte(path, codePage));
    if (!bytes) return false;
    BodyText = std::move(*bytes);
    return true;
  }
  std::string bytes;
  if (!ReadFileToString(path, bytes)) return false;
  BodyText = std::move(bytes);
  return true;
}

bool CSmtpMessage::ImportMailEx(std::wstring_view path) {
  std::string base = WStringToMultiByte(path, codePage);
  std::string text;
  const bool web = IsWebAddress(WStringToMultiByte(path, CP_UTF8));
  if (web) {
    std::optional<std::string> bytes = DownloadUrl(base);
    if (!bytes) return false;
    text = std::move(*bytes);
    if (!base.ends_with('/')) base += '/';
  } else if (!ReadFileToString(path, text)) {
    return false;
  }
  return ImportHtml(text, base,
                    {.addSeparator = false,
                     .skipWeb = (SpecialFlags & SpecialFlag::KeepRemoteReferences) != 0,
                     .fetchedFromWeb = web});
}

void CSmtpMessage::LinkInlineImages() {
  // The parts are indexed once, so that the work grows with the number of references plus the number of parts, and
  // not with their product: by lowercase name, and by reversed lowercase location, whose suffixes become prefixes.
  std::unordered_map<std::string, size_t> byName;
  std::vector<std::pair<std::string, size_t>> byLocation;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i].fileName.empty()) byName.emplace(ToLowerAscii(parts[i].fileName), i);
    std::string reversed = ToLowerAscii(parts[i].location);
    std::reverse(reversed.begin(), reversed.end());
    byLocation.emplace_back(std::move(reversed), i);
  }
  std::sort(byLocation.begin(), byLocation.end());
  const RangeMinimum firstOf(byLocation);

  const auto replace = [&](std::string_view value) -> std::string {
    if (StartsWithNoCase(value, "cid:")) return std::string(value);
    std::string lastSegment(AfterLastSeparator(value));
    ReplaceString(lastSegment, "%20", " ", Occurrences::All);
    size_t match = parts.size();
    if (const auto named = byName.find(ToLowerAscii(lastSegment)); named != byName.end()) match = named->second;
    std::string suffix = ToLowerAscii(value);
    std::reverse(suffix.begin(), suffix.end());
    const auto from = std::lower_bound(byLocation.begin(), byLocation.end(), suffix,
                                       [](const auto& entry, const std::string& key) { return entry.first < key; });
    auto to = from;
    if (!suffix.empty()) {
      // The entries that begin with the key follow one another; the first that does not ends them.
      std::string pastKey = suffix;
      while (!pastKey.empty() && static_cast<unsigned char>(pastKey.back()) == 0xFF)
        pastKey.pop_back();
      if (pastKey.empty()) {
        to = byLocation.end();
      } else {
        pastKey.back() = static_cast<char>(static_cast<unsigned char>(pastKey.back()) + 1);
        to = std::lower_bound(from, byLocation.end(), pastKey,
                              [](const auto& entry, const std::string& key) { return entry.first < key; });
      }
    }
    match = std::min(match, firstOf.Query(from - byLocation.begin(), to - byLocation.begin()));
    if (match >= parts.size()) return std::string(value);
    CAttachment& part = parts[match];
    if (part.contentId.empty()) {
      part.contentId = NewContentId(value);
      SetMimeHeader(part, "Content-ID", "<" + part.contentId + ">");
    }
    return "cid:" + part.contentId;
  };
  BodyText = ScanHtmlReferences(BodyText, {.srcOnly = true, .skipWeb = false, .cleanValues = false}, replace);
}
