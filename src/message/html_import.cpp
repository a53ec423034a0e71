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

std::string ReversedLowercase(std::string_view text) {
  std::string reversed = ToLowerAscii(text);
  std::reverse(reversed.begin(), reversed.end());
  return reversed;
}

// The parts of a message indexed once, so that finding the part that a reference names costs the same for any number
// of parts: by lowercase file name, and by reversed lowercase location, whose suffixes become prefixes.
class PartIndex {
 public:
  explicit PartIndex(const std::vector<CAttachment>& parts)
      : count_(parts.size()), byLocation_(SortedLocations(parts)), firstOf_(byLocation_) {
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!parts[i].fileName.empty()) byName_.emplace(ToLowerAscii(parts[i].fileName), i);
    }
  }

  // The first part whose file name is the reference's last segment (with "%20" read as a space), or whose location
  // ends with the reference, both in any case; the number of parts when there is none.
  size_t FirstNamedBy(std::string_view reference) const {
    std::string lastSegment(AfterLastSeparator(reference));
    ReplaceString(lastSegment, "%20", " ", Occurrences::All);
    size_t match = count_;
    if (const auto named = byName_.find(ToLowerAscii(lastSegment)); named != byName_.end()) match = named->second;
    const std::string suffix = ReversedLowercase(reference);
    if (suffix.empty()) return match;
    const auto from = std::lower_bound(byLocation_.begin(), byLocation_.end(), suffix, EntryBefore);
    // The entries that begin with the suffix follow one another; the first that does not ends them.
    auto to = byLocation_.end();
    std::string pastSuffix = suffix;
    while (!pastSuffix.empty() && static_cast<unsigned char>(pastSuffix.back()) == 0xFF)
      pastSuffix.pop_back();
    if (!pastSuffix.empty()) {
      pastSuffix.back() = static_cast<char>(static_cast<unsigned char>(pastSuffix.back()) + 1);
      to = std::lower_bound(from, byLocation_.end(), pastSuffix, EntryBefore);
    }
    return std::min(match, firstOf_.Query(from - byLocation_.begin(), to - byLocation_.begin()));
  }

 private:
  using Entry = std::pair<std::string, size_t>;
  static bool EntryBefore(const Entry& entry, const std::string& key) { return entry.first < key; }

  static std::vector<Entry> SortedLocations(const std::vector<CAttachment>& parts) {
    std::vector<Entry> entries;
    for (size_t i = 0; i < parts.size(); ++i)
      entries.emplace_back(ReversedLowercase(parts[i].location), i);
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  size_t count_;
  std::unordered_map<std::string, size_t> byName_;
  std::vector<Entry> byLocation_;
  RangeMinimum firstOf_;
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

namespace {

// One pass over a document: text outside tags is copied as it stands, and in each tag the first "src" (or
// "background") value is handed to the replacer.
class HtmlReferenceScanner {
 public:
  HtmlReferenceScanner(std::string_view text, const ReferenceScan& scan,
                       const std::function<std::string(std::string_view)>& replace)
      : text_(text), scan_(scan), replace_(replace) {
    out_.reserve(text.size() * 2);
  }

  std::string Run() && {
    for (size_t open = text_.find('<'); open != kNone && open + 1 < text_.size(); open = text_.find('<', current_)) {
      if (!ScanTag(open + 1)) break;
    }
    out_.append(text_.substr(current_));
    return std::move(out_);
  }

 private:
  static constexpr size_t kNone = std::string_view::npos;

  size_t SkipBlanks(size_t at) const {
    while (at < text_.size() && text_[at] == ' ')
      ++at;
    return at;
  }

  // Moves from token to token inside the tag that begins at `cursor`. False when the text ends inside the tag, so
  // that the rest is copied as it stands.
  bool ScanTag(size_t cursor) {
    while (true) {
      size_t token = text_.find_first_of(" \n<>", cursor);
      if (token == kNone) return false;
      while (token < text_.size() && IsBlankOrLineFeed(text_[token]))
        ++token;
      if (token >= text_.size()) return false;
      if (text_[token] == '<' || text_[token] == '>') {
        Copy(token);
        return true;
      }
      const std::string_view rest = text_.substr(token);
      size_t nameLength = 0;
      if (StartsWithNoCase(rest, "src")) {
        nameLength = 3;
      } else if (!scan_.srcOnly && StartsWithNoCase(rest, "background")) {
        nameLength = 10;
      } else {
        cursor = token + 1;
        continue;
      }
      size_t at = SkipBlanks(token + nameLength);
      if (at >= text_.size()) return false;
      if (text_[at] != '=') {
        cursor = at;
        continue;
      }
      at = SkipBlanks(at + 1);
      if (at >= text_.size()) return false;
      const bool quoted = text_[at] == '"';
      const size_t valueStart = quoted ? at + 1 : at;
      if (scan_.skipWeb && IsWebAddress(text_.substr(valueStart))) {
        cursor = valueStart;
        continue;
      }
      return RewriteValue(valueStart, quoted);
    }
  }

  // Writes the replacement of the value in double quotes, and copies the rest of its tag: only the first reference
  // of a tag is rewritten. False when the tag has no end.
  bool RewriteValue(size_t valueStart, bool quoted) {
    // Where a search for the end of a quoted and of an unquoted value last found none: nothing later can find one,
    // so a text full of values that never end is searched once.
    size_t& endless = endlessFrom_[quoted ? 0 : 1];
    const size_t valueEnd = valueStart >= endless ? kNone : text_.find_first_of(quoted ? "\">" : " >", valueStart);
    if (valueEnd == kNone) {
      endless = std::min(endless, valueStart);
      Copy(valueStart);
      return true;
    }
    Copy(valueStart);
    if (!quoted) out_ += '"';
    std::string_view value = text_.substr(valueStart, valueEnd - valueStart);
    if (scan_.cleanValues) {
      value = Trimmed(value, "\" ");
      if (StartsWithNoCase(value, "file:///")) {
        value.remove_prefix(8);
      } else if (StartsWithNoCase(value, "file://")) {
        value.remove_prefix(7);
      }
    }
    out_ += replace_(value);
    out_ += '"';
    current_ = text_[valueEnd] == '"' ? valueEnd + 1 : valueEnd;
    const size_t close = text_.find('>', current_);
    if (close == kNone) return false;
    Copy(close);
    return true;
  }

  // Copies the text from the current place up to `to`, which becomes the current place.
  void Copy(size_t to) {
    out_.append(text_.substr(current_, to - current_));
    current_ = to;
  }

  std::string_view text_;
  const ReferenceScan& scan_;
  const std::function<std::string(std::string_view)>& replace_;
  std::string out_;
  size_t current_ = 0;
  size_t endlessFrom_[2] = {kNone, kNone};
};

}  // namespace

std::string ScanHtmlReferences(std::string_view text, const ReferenceScan& scan,
                               const std::function<std::string(std::string_view)>& replace) {
  return HtmlReferenceScanner(text, scan, replace).Run();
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
  const PartIndex index(parts);
  const auto replace = [&](std::string_view value) -> std::string {
    if (StartsWithNoCase(value, "cid:")) return std::string(value);
    const size_t match = index.FirstNamedBy(value);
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
