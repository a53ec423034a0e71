// Attachments and inline parts become finished MIME parts when they are added.
#include <new>

#include "foundation/base64.h"
#include "foundation/code_page.h"
#include "foundation/file_handle.h"
#include "foundation/format.h"
#include "foundation/header_lines.h"
#include "foundation/percent_encoding.h"
#include "foundation/text.h"
#include "message/header_safety.h"
#include "message/html_references.h"
#include "message/message.h"

namespace {

constexpr size_t kMaxPartName = 230;
constexpr std::string_view kErrorTag = "[AddAttachment]";
constexpr std::string_view kPdfContentIdSafe = ".-_@";

// These carry a message or a report that mail programs read as text, so they are never encoded.
bool IsNeverEncoded(std::string_view type) {
  return EqualsNoCase(type, "message/rfc822") || EqualsNoCase(type, "message/delivery-status")
         || EqualsNoCase(type, "message/disposition-notification");
}

std::string_view CutAtParameters(std::string_view path) { return path.substr(0, path.find_first_of("?;")); }

}  // namespace

bool CSmtpMessage::AddAttachmentData(std::string_view utf8Name, std::string_view bytes, std::string_view contentId,
                                     std::string_view contentType) {
  std::string name = WStringToMultiByte(MultiByteToWString(utf8Name, CP_UTF8), codePage);
  std::string type(contentType);
  if (const size_t separator = name.find_first_of("?;"); separator != std::string::npos) {
    const std::string parameters = name.substr(separator + 1);
    name.resize(separator);
    if (type.empty()) type = GetContentTypeByFileName(name);
    if (const auto given = GetHeaderParameter(parameters, "content-type"); given && !given->empty()) {
      type = *given;
    }
    if (const auto given = GetHeaderParameter(parameters, "name")) name = *given;
  } else if (type.empty()) {
    type = GetContentTypeByFileName(name);
  }
  name = CutAtCharacter(name, kMaxPartName, codePage);
  const std::string encodedName = QuotedStringContent(EncodeHeaderText(name));
  type = FoldSafe(Trimmed(type, kWhitespace));

  if ((SpecialFlags & SpecialFlag::MessagePartsAsOctets) && EqualsNoCase(type, "message/rfc822")) {
    type = "application/octet-stream";
  }
  const bool base64 = AttachmentEncoding == kAttachmentBase64 && !IsNeverEncoded(type);
  const std::string_view fold = (SpecialFlags & SpecialFlag::UnfoldedPartNames) ? " " : "\r\n\t";
  const std::string id = FoldSafe(contentId);

  std::string part;
  part.reserve(512 + (base64 ? bytes.size() / 3 * 4 + bytes.size() / 38 : bytes.size()));
  if (encodedName.empty()) {
    part += FormatString("Content-Type: %s;\r\n", type.c_str());
  } else {
    part += FormatString("Content-Type: %s;%.*sname=\"%s\"\r\n", type.c_str(), static_cast<int>(fold.size()),
                         fold.data(), encodedName.c_str());
  }
  if (base64) part += "Content-Transfer-Encoding: base64\r\n";
  if (!id.empty()) {
    part += "Content-ID: <" + id + ">\r\nContent-Disposition: inline\r\n";
  } else if (!encodedName.empty()) {
    part += "Content-Disposition: attachment;";
    part += fold;
    part += "filename=\"" + encodedName + "\"\r\n";
    if (name.size() >= 5 && EndsWithNoCase(name, ".pdf") && !(SpecialFlags & SpecialFlag::NoPdfContentId)) {
      part += "Content-ID: <" + PercentEncode(name, kPdfContentIdSafe) + ">\r\n";
    }
  }
  part += kCrlf;
  if (base64) {
    AppendBase64(part, bytes, LineWrap::Mime());
  } else {
    part += bytes;
  }
  part += "\r\n\r\n";
  parts.emplace_back(std::string(contentId), std::string(utf8Name), std::move(part));
  return true;
}

bool CSmtpMessage::ReadAttachmentFile(std::string_view path, std::string_view name, std::string_view contentId,
                                      std::string_view contentType) {
  CFileHandle file;
  if (!file.Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING)) {
    lastError = FormatNativeError(GetLastError(), kErrorTag);
    return false;
  }
  // A file that cannot be read whole, or is too large to be counted, is an error and never half an attachment.
  const std::optional<std::string> bytes = file.ReadAll();
  if (!bytes) {
    lastError = FormatNativeError(GetLastError(), kErrorTag);
    return false;
  }
  file.Close();
  return AddAttachmentData(name, *bytes, contentId, contentType);
}

bool CSmtpMessage::AddAttachment(std::string_view path, std::string_view name, std::string_view contentId,
                                 std::string_view contentType) {
  try {
    if (IsWebAddress(path)) {
      const std::optional<std::string> bytes = DownloadUrl(path);
      return bytes && AddAttachmentData(name, *bytes, contentId, contentType);
    }
    return ReadAttachmentFile(CutAtParameters(path), name, contentId, contentType);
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
