// HTML documents become the HTML body, with the pictures they name carried along as inline parts; and the pictures
// of a loaded HTML body are linked to the parts that the message already holds.
#include <map>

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
      const size_t valueEnd = text.find_first_of(quoted ? "\">" : " >", valueStart);
      if (valueEnd == npos) {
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
  const auto replace = [&](std::string_view value) -> std::string {
    if (StartsWithNoCase(value, "cid:")) return std::string(value);
    std::string lastSegment(AfterLastSeparator(value));
    ReplaceString(lastSegment, "%20", " ", Occurrences::All);
    for (CAttachment& part : parts) {
      const bool byLocation =
          !value.empty() && part.location.size() >= value.size() && EndsWithNoCase(part.location, value);
      const bool byName = !part.fileName.empty() && EqualsNoCase(part.fileName, lastSegment);
      if (!byLocation && !byName) continue;
      if (part.contentId.empty()) {
        part.contentId = NewContentId(value);
        SetMimeHeader(part, "Content-ID", "<" + part.contentId + ">");
      }
      return "cid:" + part.contentId;
    }
    return std::string(value);
  };
  BodyText = ScanHtmlReferences(BodyText, {.srcOnly = true, .skipWeb = false, .cleanValues = false}, replace);
}
