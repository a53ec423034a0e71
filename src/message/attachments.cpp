// Attachments and inline parts become finished MIME parts when they are added.
#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "foundation/base64.h"
#include "foundation/code_page.h"
#include "foundation/file_handle.h"
#include "foundation/format.h"
#include "foundation/header_lines.h"
#include "foundation/percent_encoding.h"
#include "foundation/quoted_printable.h"
#include "foundation/text.h"
#include "message/header_safety.h"
#include "message/html_references.h"
#include "message/message.h"

namespace {

constexpr size_t kMaxPartName = 230;
constexpr std::string_view kErrorTag = "[AddAttachment]";
constexpr std::string_view kPdfContentIdSafe = ".-_@";
constexpr std::string_view kBase64 = "base64";
// After the last line of base64, its line end and the empty line before the next delimiter.
constexpr std::string_view kBase64End = "\r\n\r\n";
// A file is read for encoding in pieces of whole base64 lines (57 bytes each, RFC 2045, section 6.8), so that the
// lines come out as they would from the whole file.
constexpr size_t kBase64ReadPiece = 57 * 4096;

// The length of the base64 text of that many bytes in lines of 76 characters.
size_t Base64Size(size_t bytes) {
  const size_t characters = (bytes + 2) / 3 * 4;
  return characters + characters / 76 * 2;
}

// These carry a message or a report that mail programs read as text, so they are never encoded.
bool IsNeverEncoded(std::string_view type) {
  return EqualsNoCase(type, "message/rfc822") || EqualsNoCase(type, "message/delivery-status")
         || EqualsNoCase(type, "message/disposition-notification");
}

// Parameter syntax after a '?' or ';' of a name: the text after it must hold a parameter, so that a name such as
// "Q1; Q2 report.txt" stays whole.
std::optional<size_t> ParameterStart(std::string_view name) {
  const size_t separator = name.find_first_of("?;");
  if (separator == std::string_view::npos || name.find('=', separator) == std::string_view::npos) return std::nullopt;
  return separator;
}

bool IsExistingFile(std::string_view utf8Path) {
  const std::wstring path = MultiByteToWString(utf8Path, CP_UTF8);
  const DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// An attribute-char of RFC 2231, section 7: what a parameter value may hold without a percent escape.
bool IsAttributeCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > ' ' && byte < 0x7F && std::string_view("*'%()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// A quoted file name keeps within a folded line; a longer one, or one that is not plain ASCII, is written in the
// form of RFC 2231, section 4, in pieces of section 3 that a line each can hold.
constexpr size_t kMaxQuotedFileName = 60;
constexpr size_t kMaxParameterPiece = 60;

std::string PercentEscaped(std::string_view bytes) {
  std::string out;
  for (const char c : bytes)
    out += IsAttributeCharacter(c) ? std::string(1, c) : FormatString("%%%02X", static_cast<unsigned char>(c));
  return out;
}

// The pieces of a long name, each of whole characters, so that a reader that decodes the pieces one by one finds no
// character split.
std::vector<std::string> FileNamePieces(std::string_view name, UINT codePage) {
  std::vector<std::string> pieces = EncodedPieces(name, codePage, kMaxParameterPiece, PercentEscaped);
  if (pieces.empty()) pieces.push_back(PercentEscaped(name));
  return pieces;
}

std::string FileNameParameter(std::string_view name, UINT codePage, std::string_view charset, std::string_view fold) {
  const bool plain = std::ranges::all_of(name, [](char c) { return c >= ' ' && c < 0x7F; });
  if (plain && name.size() <= kMaxQuotedFileName) return "filename=\"" + QuotedStringContent(name) + "\"";

  const std::vector<std::string> pieces = FileNamePieces(name, codePage);
  const std::string start = std::string(charset) + "''";
  if (pieces.size() == 1) return "filename*=" + start + pieces.front();
  std::string parameter;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) parameter += ";" + std::string(fold);
    parameter += FormatString("filename*%u*=", static_cast<unsigned>(i)) + (i == 0 ? start : "") + pieces[i];
  }
  return parameter;
}

// The longest prefix of whole characters within `maxBytes`. It is cut by the characters themselves, so that a charset
// that switches by escape sequences ends its prefix in its initial state.
std::string CutBetweenCharacters(std::string_view text, size_t maxBytes, UINT codePage) {
  if (text.size() <= maxBytes) return std::string(text);
  std::wstring wide = MultiByteToWString(text, codePage);
  if (wide.empty()) return std::string(CutAtCharacter(text, maxBytes, codePage));
  std::string cut = WStringToMultiByte(wide, codePage);
  while (cut.size() > maxBytes && !wide.empty()) {
    wide.pop_back();
    if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
    cut = WStringToMultiByte(wide, codePage);
  }
  return cut;
}

// A header line of a part, folded where it is long.
std::string PartHeaderLine(std::string_view name, std::string_view value) {
  return std::string(name) + ": " + FoldLongLines(name, value) + "\r\n";
}

}  // namespace

struct CSmtpMessage::PartLabel {
  // In the message code page, cut to its longest.
  std::string name;
  // For the name parameter of the Content-Type line, without its quotes; empty when the part has no name.
  std::string typeName;
  std::string fileName;
  std::string type;
};

CSmtpMessage::PartLabel CSmtpMessage::LabelPart(std::string_view utf8Name, std::string_view contentType) const {
  PartLabel label;
  std::string name = WStringToMultiByte(MultiByteToWString(utf8Name, CP_UTF8), codePage);
  std::string type(contentType);
  if (const std::optional<size_t> separator = ParameterStart(name)) {
    const std::string parameters = name.substr(*separator + 1);
    name.resize(*separator);
    if (type.empty()) type = GetContentTypeByFileName(name);
    if (const auto given = GetHeaderParameter(parameters, "content-type"); given && !given->empty()) {
      type = *given;
    }
    if (const auto given = GetHeaderParameter(parameters, "name")) name = *given;
  } else if (type.empty()) {
    type = GetContentTypeByFileName(name);
  }
  label.name = CutBetweenCharacters(name, kMaxPartName, codePage);
  label.typeName = QuotedStringContent(PartName(label.name));
  label.fileName = Trimmed(OneHeaderLine(label.name), kWhitespace);
  label.type = FoldSafe(Trimmed(type, kWhitespace));
  if ((SpecialFlags & SpecialFlag::MessagePartsAsOctets) && EqualsNoCase(label.type, "message/rfc822")) {
    label.type = "application/octet-stream";
  }
  return label;
}

bool CSmtpMessage::AlwaysBase64(const PartLabel& label) const {
  return !IsNeverEncoded(label.type) && AttachmentEncoding == kAttachmentBase64;
}

std::string CSmtpMessage::PartHeader(const PartLabel& label, std::string_view encoding,
                                     std::string_view contentId) const {
  const std::string_view fold = (SpecialFlags & SpecialFlag::UnfoldedPartNames) ? " " : "\r\n\t";
  const std::string id = FoldSafe(contentId);
  std::string part;
  if (label.typeName.empty()) {
    part += PartHeaderLine("Content-Type", label.type + ";");
  } else {
    part += PartHeaderLine("Content-Type", label.type + ";" + std::string(fold) + "name=\"" + label.typeName + "\"");
  }
  if (!encoding.empty()) part += PartHeaderLine("Content-Transfer-Encoding", encoding);
  if (!id.empty()) {
    part += "Content-ID: <" + id + ">\r\nContent-Disposition: inline\r\n";
  } else if (!label.typeName.empty()) {
    part += PartHeaderLine(
        "Content-Disposition",
        "attachment;" + std::string(fold) + FileNameParameter(label.fileName, codePage, SafeToken(Charset), fold));
    if (label.name.size() >= 5 && EndsWithNoCase(label.name, ".pdf") && !(SpecialFlags & SpecialFlag::NoPdfContentId)) {
      part += "Content-ID: <" + UniquePartContentId(PercentEncode(label.name, kPdfContentIdSafe)) + ">\r\n";
    }
  }
  part += kCrlf;
  return part;
}

bool CSmtpMessage::AddAttachmentData(std::string_view utf8Name, std::string_view bytes, std::string_view contentId,
                                     std::string_view contentType) {
  PartLabel label = LabelPart(utf8Name, contentType);
  // Bytes go in as they are only where a part without transfer encoding can carry them. A message or a report may
  // not be encoded (RFC 2046, section 5.2.1): it goes in as 8bit when its lines allow, and otherwise as bytes.
  std::string_view encoding;
  const bool message = IsNeverEncoded(label.type);
  if (message && !IsShortLinedSevenBit(bytes)) {
    if (IsEightBitText(bytes)) {
      encoding = "8bit";
    } else {
      label.type = "application/octet-stream";
      encoding = kBase64;
    }
  } else if (AlwaysBase64(label) || (!message && !IsShortLinedSevenBit(bytes))) {
    encoding = kBase64;
  }
  const bool base64 = encoding == kBase64;
  std::string part = PartHeader(label, encoding, contentId);
  if (!base64) {
    // The line break before the next delimiter belongs to the delimiter (RFC 2046, section 5.1.1), so the content
    // gains no byte.
    part.reserve(part.size() + bytes.size() + kCrlf.size());
    part += bytes;
    part += kCrlf;
    parts.emplace_back(std::string(contentId), std::string(utf8Name), std::move(part));
    return true;
  }
  const size_t headerSize = part.size();
  part.reserve(headerSize + Base64Size(bytes.size()) + kBase64End.size());
  AppendBase64(part, bytes, LineWrap::Mime());
  part += kBase64End;
  AddEncodedPart(contentId, utf8Name, std::move(part), headerSize);
  return true;
}

void CSmtpMessage::AddEncodedPart(std::string_view contentId, std::string_view utf8Name, std::string part,
                                  size_t headerSize) {
  CAttachment& added = parts.emplace_back(std::string(contentId), std::string(utf8Name), std::move(part));
  added.base64Tail = added.partText.size() - headerSize;
}

std::string SevenBitPartText(std::string_view part) {
  // A part is header lines, an empty line and the content, whose last CRLF belongs to the delimiter that follows.
  size_t headerEnd = part.size();
  size_t contentStart = part.size();
  if (part.starts_with(kCrlf)) {
    headerEnd = 0;
    contentStart = kCrlf.size();
  } else if (const std::optional<size_t> emptyLine = FindBodyStart(part)) {
    headerEnd = *emptyLine;
    contentStart = std::min(part.find('\n', *emptyLine) + 1, part.size());
  }
  std::string_view content = part.substr(contentStart);
  if (IsAscii(content)) return std::string(part);
  std::string header(part.substr(0, headerEnd));
  const std::string encoding = ToLowerAscii(Trimmed(GetHeaderValueOrEmpty(header, "Content-Transfer-Encoding")));
  // Encoded already: its 8-bit bytes are no content that an encoding could carry.
  if (encoding == "base64" || encoding == "quoted-printable") return std::string(part);
  if (content.ends_with(kCrlf)) content.remove_suffix(kCrlf.size());

  const std::optional<HeaderField> typeField = GetHeaderValue(header, "Content-Type");
  const std::string_view typeValue = typeField ? typeField->value : std::string_view();
  const std::string_view type = GetHeaderMainValue(typeValue);
  const bool text = type.empty() || StartsWithNoCase(type, "text/");
  // A message or a multipart entity may not be encoded (RFC 2046, section 5.2.1; RFC 2045, section 6.4): its bytes
  // go as a file of their own, which a reader can still open, as the builder does with one that 8bit cannot carry.
  if (StartsWithNoCase(type, "message/") || StartsWithNoCase(type, "multipart/")) {
    const std::string_view parameters = typeValue.substr(std::min(typeValue.find(';'), typeValue.size()));
    header.replace(typeField->start, typeField->end - typeField->start,
                   "Content-Type: application/octet-stream" + std::string(parameters) + "\r\n");
  }
  RemoveHeader(header, "Content-Transfer-Encoding", Occurrences::All);
  InsertHeaderLine(header, "Content-Transfer-Encoding", text ? "quoted-printable" : "base64");
  std::string out = std::move(header);
  out += kCrlf;
  if (text) {
    out += QuotedPrintableEncode(content);
  } else {
    AppendBase64(out, content, LineWrap::Mime());
  }
  out += kCrlf;
  return out;
}

std::string CSmtpMessage::UniquePartContentId(const std::string& wanted) const {
  const auto taken = [&](const std::string& id) {
    const std::string line = "Content-ID: <" + id + ">";
    return std::ranges::any_of(parts, [&](const CAttachment& part) {
      const std::string_view head = std::string_view(part.partText).substr(0, part.partText.find("\r\n\r\n"));
      return part.contentId == id || head.find(line) != std::string_view::npos;
    });
  };
  std::string id = wanted;
  for (unsigned number = 2; taken(id); ++number)
    id = FormatString("%u.", number) + wanted;
  return id;
}

bool CSmtpMessage::ReadAttachmentFile(std::string_view path, std::string_view name, std::string_view contentId,
                                      std::string_view contentType) {
  CFileHandle file;
  if (!file.Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING)) {
    lastError = FormatNativeError(GetLastError(), kErrorTag);
    return false;
  }
  const PartLabel label = LabelPart(name, contentType);
  if (!AlwaysBase64(label)) {
    // Whether the bytes can go as they are is known only from all of them. A file that cannot be read whole, or is
    // too large to be counted, is an error and never half an attachment.
    const std::optional<std::string> bytes = file.ReadAll();
    if (!bytes) {
      lastError = FormatNativeError(GetLastError(), kErrorTag);
      return false;
    }
    file.Close();
    return AddAttachmentData(name, *bytes, contentId, contentType);
  }
  // Encoded as it is read, so that the file is never held beside its encoded form.
  std::string part = PartHeader(label, kBase64, contentId);
  const size_t headerSize = part.size();
  const std::optional<uint32_t> size = file.Size();
  if (size) part.reserve(headerSize + Base64Size(*size) + kBase64End.size());
  if (!size || !file.ReadInPieces(*size, kBase64ReadPiece, [&](std::string_view piece) {
        AppendBase64(part, piece, LineWrap::Mime());
      })) {
    lastError = FormatNativeError(GetLastError(), kErrorTag);
    return false;
  }
  file.Close();
  part += kBase64End;
  AddEncodedPart(contentId, name, std::move(part), headerSize);
  return true;
}

bool CSmtpMessage::AddAttachment(std::string_view path, std::string_view name, std::string_view contentId,
                                 std::string_view contentType) {
  try {
    if (IsWebAddress(path)) {
      const std::optional<std::string> bytes = DownloadUrl(path);
      return bytes && AddAttachmentData(name, *bytes, contentId, contentType);
    }
    // A path that names a file is taken whole; only otherwise does a '?' or ';' start parameters.
    const std::string_view file = IsExistingFile(path) ? path : path.substr(0, path.find_first_of("?;"));
    return ReadAttachmentFile(file, name, contentId, contentType);
  } catch (const std::bad_alloc&) {
    lastError = FormatNativeError(ERROR_OUTOFMEMORY, kErrorTag);
    return false;
  }
}

uint32_t CSmtpMessage::AddAttachmentFolder(std::wstring_view folder) {
  if (folder.empty()) return 0;
  std::wstring base(folder);
  if (!base.ends_with(L'\\')) base += L'\\';
  WIN32_FIND_DATAW entry{};
  const UniqueFindHandle find(FindFirstFileW((base + L"*.*").c_str(), &entry));
  if (!find) return 0;
  uint32_t count = 0;
  do {
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::wstring_view entryName = UpToNul(std::wstring_view(entry.cFileName));
    if (AddAttachment(WStringToMultiByte(base + std::wstring(entryName), CP_UTF8),
                      WStringToMultiByte(entryName, CP_UTF8))) {
      ++count;
    }
  } while (FindNextFileW(find.Get(), &entry));
  return count;
}

std::string CSmtpMessage::AddInlineData(std::string_view name, std::string_view bytes) {
  try {
    std::string contentId = NewContentId(name);
    AddAttachmentData(name, bytes, contentId);
    return contentId;
  } catch (const std::bad_alloc&) {
    lastError = FormatNativeError(ERROR_OUTOFMEMORY, kErrorTag);
    return {};
  }
}

std::string CSmtpMessage::AddInlineFile(std::string_view path, std::string_view name) {
  try {
    std::string contentId = NewContentIdForLength(path.size());
    if (IsWebAddress(path)) {
      const std::optional<std::string> bytes = DownloadUrl(path);
      if (!bytes) return {};
      AddAttachmentData(name, *bytes, contentId);
      return contentId;
    }
    std::string file(path);
    ReplaceString(file, "&amp;", "&", Occurrences::All);
    if (!ReadAttachmentFile(file, name, contentId, {})) return {};
    return contentId;
  } catch (const std::bad_alloc&) {
    lastError = FormatNativeError(ERROR_OUTOFMEMORY, kErrorTag);
    return {};
  }
}
