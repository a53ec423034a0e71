// The Mail methods that work on the message without delivering it: parts, recipients, header lines, bodies, the
// built text and files.
#include "com/error.h"
#include "foundation/address.h"
#include "foundation/code_page.h"
#include "foundation/safe_array.h"
#include "foundation/text.h"
#include "objects/mail/mail.h"

namespace {

constexpr UINT kAnsi = 0;
constexpr size_t kMaxPath = 250;
constexpr size_t kMaxName = 250;
constexpr size_t kMaxContentType = 128;
constexpr size_t kMaxMailer = 200;

// The file name of a path or the last segment of a URL, with the parameters or query that followed it. A path that
// names a file is taken whole, ';' and '?' in its folders and its name included.
std::string DisplayNameOfPath(std::string_view path) {
  const std::wstring wide = MultiByteToWString(path, CP_UTF8);
  const DWORD attributes = wide.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide.c_str());
  const bool isFile = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  const size_t suffixStart = isFile ? std::string_view::npos : path.find_first_of("?;");
  std::string_view name = path.substr(0, suffixStart);
  const std::string_view suffix = suffixStart == std::string_view::npos ? "" : path.substr(suffixStart);
  if (const size_t slash = name.find_last_of("\\/"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name) + std::string(suffix);
}

std::string_view AfterLastSlash(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Only drive-letter paths; '/' is no separator here.
bool CreateDirectoryRecursive(std::string path) {
  if (path.size() < 4 || path[1] != ':' || path[2] != '\\') return false;
  if (path.ends_with('\\')) path.pop_back();
  WIN32_FIND_DATAA entry{};
  if (const UniqueFindHandle found(FindFirstFileA(path.c_str(), &entry)); found) {
    return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  const size_t slash = path.rfind('\\');
  if (slash != std::string::npos && slash >= 3 && !CreateDirectoryRecursive(path.substr(0, slash))) return false;
  return CreateDirectoryA(path.c_str(), nullptr) != FALSE;
}

// What a caller of the content getters learns when the message cannot be built: the builder's own description (that
// of a certificate that cannot sign, say), or that memory ran out. Call it from a catch block only.
HRESULT RaiseBuildFailure() noexcept {
  try {
    throw;
  } catch (const ComError& error) {
    return RaiseRichError(CLSID_Mail, IID_IMail, error.what());
  } catch (const std::bad_alloc&) {
    return RaiseRichError(CLSID_Mail, IID_IMail, "Out of memory!");
  } catch (...) {
    return ResultOfException();
  }
}

// The text that `build` makes, for the caller in the ANSI code page.
template <typename Build>
HRESULT ReturnBuiltText(BSTR* result, Build&& build) noexcept {
  if (!result) return E_POINTER;
  *result = nullptr;
  try {
    *result = CodePageToBstr(build(), kAnsi).Release();
    return S_OK;
  } catch (...) {
    return RaiseBuildFailure();
  }
}

}  // namespace

// ---- Attachments and inline parts

STDMETHODIMP CMail::AddAttachment(BSTR strFile, LONG* pVal) {
  return ReturnOutcome(pVal, [&]() -> LONG {
    const std::string path = BstrToCodePage(strFile, CP_UTF8);
    if (!strFile || path.size() > kMaxPath) {
      ArgumentError("[FileName]");
      return 1;
    }
    return Outcome(message_.AddAttachment(path, DisplayNameOfPath(path)));
  });
}

STDMETHODIMP CMail::AddAttachmentEx(BSTR strFile, BSTR strAlt, LONG* pVal) {
  return ReturnOutcome(pVal, [&]() -> LONG {
    const std::string path = BstrToCodePage(strFile, CP_UTF8);
    const std::string name = BstrToCodePage(strAlt, CP_UTF8);
    if (!strFile || path.size() > kMaxPath || name.size() > kMaxName) {
      ArgumentError("[FileName]");
      return 1;
    }
    return Outcome(message_.AddAttachment(path, name));
  });
}

STDMETHODIMP CMail::AddAttachmentCT(BSTR FileName, BSTR ContentType, LONG* pVal) {
  return ReturnOutcome(pVal, [&]() -> LONG {
    const std::string path = BstrToCodePage(FileName, CP_UTF8);
    const std::string type = BstrToCodePage(ContentType, kAnsi);
    if (!FileName || path.size() > kMaxPath || type.size() > kMaxContentType) {
      ArgumentError("[FileName]");
      return 1;
    }
    return Outcome(message_.AddAttachment(path, AfterLastSlash(path), {}, type));
  });
}

STDMETHODIMP CMail::AddAttachment1(BSTR FileName, VARIANT Stream, LONG* pVal) {
  return ReturnOutcome(pVal, [&]() -> LONG {
    if (!FileName || SysStringLen(FileName) > kMaxName) {
      ArgumentError("[FileName]");
      return 1;
    }
    const std::optional<std::string> bytes = SafeArrayToBytes(Stream);
    if (!bytes) {
      ArgumentError("[Stream]");
      return 1;
    }
    return Outcome(message_.AddAttachmentData(BstrToCodePage(FileName, CP_UTF8), *bytes));
  });
}

STDMETHODIMP CMail::AddAttachments(BSTR sPath, LONG* pVal) {
  return Return(pVal, [&]() -> LONG {
    if (!sPath) {
      ArgumentError("[AddAttachments]");
      return 0;
    }
    return static_cast<LONG>(message_.AddAttachmentFolder(BstrView(sPath)));
  });
}

STDMETHODIMP CMail::AddInline(BSTR strFile, BSTR* pVal) {
  return Return(pVal, [&]() -> Bstr {
    const std::string path = BstrToCodePage(strFile, CP_UTF8);
    if (!strFile || path.size() > kMaxPath) {
      ArgumentError("[FileName]");
      return {};
    }
    const std::string id = message_.AddInlineFile(path, AfterLastSlash(path));
    if (id.empty()) MessageError();
    return CodePageToBstr(id, kAnsi);
  });
}

STDMETHODIMP CMail::AddInlineEx(BSTR strFile, BSTR strAlt, BSTR* pVal) {
  return Return(pVal, [&]() -> Bstr {
    const std::string path = BstrToCodePage(strFile, CP_UTF8);
    const std::string name = BstrToCodePage(strAlt, CP_UTF8);
    if (!strFile || path.size() > kMaxPath || name.size() > kMaxName) {
      ArgumentError("[FileName]");
      return {};
    }
    const std::string id = message_.AddInlineFile(path, name);
    if (id.empty()) MessageError();
    return CodePageToBstr(id, kAnsi);
  });
}

STDMETHODIMP CMail::AddInline1(BSTR FileName, VARIANT Stream, BSTR* pVal) {
  return Return(pVal, [&]() -> Bstr {
    if (!FileName || SysStringLen(FileName) > kMaxName) {
      ArgumentError("[FileName]");
      return {};
    }
    const std::optional<std::string> bytes = SafeArrayToBytes(Stream);
    if (!bytes) {
      ArgumentError("[Stream]");
      return {};
    }
    const std::string id = message_.AddInlineData(BstrToCodePage(FileName, CP_UTF8), *bytes);
    if (id.empty()) MessageError();
    return CodePageToBstr(id, kAnsi);
  });
}

STDMETHODIMP CMail::ClearAttachment() {
  message_.ClearAttachments();
  return S_OK;
}

STDMETHODIMP CMail::ClearInline() {
  message_.ClearInlines();
  return S_OK;
}

STDMETHODIMP CMail::SetAttHeader(LONG Index, BSTR HeaderKey, BSTR HeaderValue) {
  return Guard(
      [&] { message_.SetAttHeader(Index, BstrToCodePage(HeaderKey, CP_UTF8), BstrToCodePage(HeaderValue, CP_UTF8)); });
}

// ---- Recipients and header lines

STDMETHODIMP CMail::AddRecipient(BSTR strName, BSTR strAddress, LONG Flags, LONG* pVal) {
  return ReturnOutcome(pVal, [&]() -> LONG {
    std::string name = FromCharset(strName);
    std::string address = FromCharset(strAddress);
    if (name.empty() && !address.empty()) {
      ParsedAddress parsed = ParseAddress(address);
      name = parsed.name == parsed.address ? std::string() : std::move(parsed.name);
      address = std::move(parsed.address);
    }
    if (address.empty() || name.size() > kMaxName || address.size() > kMaxName) return 1;
    if (!IsSingleAddress(address)) {
      ArgumentError("[strAddress]");
      return 1;
    }
    return message_.AddRecipient(address, name, static_cast<uint32_t>(Flags)) ? 0 : 1;
  });
}

STDMETHODIMP CMail::AddRecipientEx(BSTR AddressList, LONG Flags, LONG* pVal) {
  return Return(pVal, [&]() -> LONG {
    if (!AddressList) return 0;
    return static_cast<LONG>(message_.AddRecipientList(FromCharset(AddressList), static_cast<uint32_t>(Flags)));
  });
}

STDMETHODIMP CMail::ClearRecipient() {
  for (const uint32_t kind : {RecipientKind::To, RecipientKind::Cc, RecipientKind::Bcc})
    message_.ClearRecipients(kind);
  return S_OK;
}

STDMETHODIMP CMail::AddHeader(BSTR strHeader, BSTR strValue, LONG* pVal) {
  return ReturnOutcome(pVal, [&]() -> LONG {
    if (!strHeader || !strValue) return 1;
    const std::string name = FromCharset(strHeader);
    if (name.size() >= 251) return 1;
    message_.AddHeader(name, FromCharset(strValue));
    return 0;
  });
}

STDMETHODIMP CMail::ClearHeader() {
  message_.ClearHeaders();
  return S_OK;
}

STDMETHODIMP CMail::ClearHeaderEx(BSTR HeaderName) {
  return Guard([&] {
    if (HeaderName) message_.ClearHeaderEx(BstrToCodePage(HeaderName, kAnsi));
  });
}

// ---- Bodies

STDMETHODIMP CMail::AppendBody(BSTR BodyText, LONG bAlt) {
  return Guard([&] {
    if (!BodyText) return;
    (bAlt != 0 ? message_.AltBody : message_.BodyText) += FromCharset(BodyText);
  });
}

STDMETHODIMP CMail::ConvertHTML(LONG Flags) {
  return Guard([&] { message_.ConvertHtmlToText(static_cast<uint32_t>(Flags)); });
}

STDMETHODIMP CMail::SetMailer(BSTR Mailer) {
  return Guard([&] {
    const std::string mailer = BstrToCodePage(Mailer, kAnsi);
    message_.mailer = CutAtCharacter(mailer, kMaxMailer, GetACP());
  });
}

STDMETHODIMP CMail::Reset() {
  return Guard([&] {
    message_.ClearAttachments();
    message_.ClearInlines();
    message_.ClearHeaders();
    ClearRecipient();
    message_.Subject.clear();
    message_.AltBody.clear();
    message_.BodyText.clear();
    message_.raw_Content.clear();
  });
}

// ---- The built text and files

STDMETHODIMP CMail::GetEmailContent(BSTR* pVal) {
  return ReturnBuiltText(pVal, [&] { return message_.BuildMessage(); });
}

STDMETHODIMP CMail::GetEmailChunk(VARIANT* pVal) {
  if (!pVal) return E_POINTER;
  VariantInit(pVal);
  std::string text;
  try {
    text = message_.BuildMessage();
  } catch (...) {
    return RaiseBuildFailure();
  }
  try {
    Variant chunk = BytesToSafeArray(text);
    if (chunk.vt == VT_EMPTY) return S_FALSE;
    *pVal = chunk.Release();
    return S_OK;
  } catch (...) {
    return S_FALSE;
  }
}

STDMETHODIMP CMail::GetEmailHeaders(BSTR* pVal) {
  return ReturnBuiltText(pVal, [&] { return message_.BuildHeaders(); });
}

STDMETHODIMP CMail::SaveMail(BSTR strFile, LONG* pVal) {
  return ReturnOutcome(pVal, [&]() -> LONG {
    if (!strFile) {
      ArgumentError("[SaveMail.FileName]");
      return 1;
    }
    return Outcome(message_.SaveMail(BstrView(strFile)));
  });
}

STDMETHODIMP CMail::SaveMailEx(BSTR PickupPath, LONG* pVal) {
  return ReturnOutcome(pVal, [&]() -> LONG {
    // The message refuses a folder too long for a pickup file without a text of its own, which would leave an
    // earlier failure's text as the reason.
    const std::wstring folder(UpToNul(BstrView(PickupPath)));
    if (!PickupPath || folder.size() > kMaxPath) {
      ArgumentError("[PickupPath]");
      return 1;
    }
    return Outcome(message_.SaveMailEx(folder.c_str()));
  });
}

// ---- Utilities

STDMETHODIMP CMail::GetAllRecipients(BSTR* pVal) {
  return Return(pVal, [&] {
    std::string list;
    for (const CMailAddress& entry : message_.To)
      list += entry.address + ";";
    if (!(message_.SpecialFlags & SpecialFlag::NoCcInEnvelope)) {
      for (const CMailAddress& entry : message_.Cc)
        list += entry.address + ";";
    }
    for (const CMailAddress& entry : message_.Bcc)
      list += entry.address + ";";
    // Addresses are held in UTF-8, which keeps a local part that the ANSI code page cannot hold.
    return CodePageToBstr(list, CP_UTF8);
  });
}

STDMETHODIMP CMail::GetSenderAddr(BSTR* pVal) {
  return Return(pVal, [&] {
    if (!message_.ReturnPath.empty()) return CodePageToBstr(message_.ReturnPath, CP_UTF8);
    if (!message_.From.address.empty()) return CodePageToBstr(message_.From.address, CP_UTF8);
    return CodePageToBstr(message_.From.name, charsetCodePage_);
  });
}

STDMETHODIMP CMail::CreateFolder(BSTR FolderName, LONG* pVal) {
  return ReturnOutcome(pVal, [&]() -> LONG {
    if (!FolderName || SysStringLen(FolderName) > kMaxPath) return 1;
    return CreateDirectoryRecursive(BstrToCodePage(FolderName, kAnsi)) ? 0 : 1;
  });
}

STDMETHODIMP CMail::DeleteFile(BSTR FileName, LONG* pVal) {
  return ReturnOutcome(pVal, [&]() -> LONG {
    if (!FileName || SysStringLen(FileName) > kMaxPath) return 1;
    return DeleteFileW(FileName) ? 0 : 1;
  });
}
