#include "oauth/oauth_response_parser.h"

#include <array>
#include <optional>
#include <vector>

#include "foundation/code_page.h"
#include "foundation/file_handle.h"
#include "foundation/file_security.h"
#include "foundation/format.h"
#include "foundation/json.h"
#include "foundation/text.h"

namespace {

// Token values come with their quotes; escapes inside them stay, since tokens are made of URL-safe characters.
constexpr std::string_view kValueTrim = "\" \t\r\n";
// What a server that names no lifetime, or a nonsensical one, is taken to mean.
constexpr LONG kDefaultLifetimeSeconds = 600;
constexpr int kMinimumTokenFileLines = 4;

std::string Utf8(BSTR text) { return BstrToCodePage(text, CP_UTF8); }

std::string ValueOf(std::string_view json, std::string_view key) {
  return std::string(Trimmed(FindJsonValue(json, key), kValueTrim));
}

DATE LocalTimeNow() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  DATE date = 0;
  SystemTimeToVariantTime(&now, &date);
  return date;
}

std::optional<FILETIME> LocalDateToFileTime(DATE local) {
  SYSTEMTIME localTime;
  SYSTEMTIME utc;
  FILETIME file;
  if (!VariantTimeToSystemTime(local, &localTime) || !TzSpecificLocalTimeToSystemTime(nullptr, &localTime, &utc)
      || !SystemTimeToFileTime(&utc, &file)) {
    return std::nullopt;
  }
  return file;
}

std::optional<DATE> FileTimeToLocalDate(const FILETIME& file) {
  SYSTEMTIME utc;
  SYSTEMTIME localTime;
  DATE date = 0;
  if (!FileTimeToSystemTime(&file, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &localTime)
      || !SystemTimeToVariantTime(&localTime, &date)) {
    return std::nullopt;
  }
  return date;
}

// The lines that end with a line feed, trimmed; text after the last one is not a line.
std::vector<std::string_view> CompleteLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
    lines.push_back(Trimmed(text.substr(0, end)));
  }
  return lines;
}

// The folder of a path, for a temporary file beside it.
std::optional<std::wstring> FolderOf(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  wchar_t* fileName = nullptr;
  DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), &fileName);
  if (length >= full.size()) {
    full.resize(length);
    length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), &fileName);
  }
  if (length == 0 || length >= full.size() || !fileName) return std::nullopt;
  return full.substr(0, fileName - full.data());
}

}  // namespace

COAuthResponseParser::COAuthResponseParser() : accessTokenTimestamp_(LocalTimeNow()) {}

STDMETHODIMP COAuthResponseParser::Load(BSTR Input) {
  return Guard([&] {
    rawInput_ = Utf8(Input);
    ParseTokenFields();
    ParseEmailFromIdToken();
    ParseUserNameFromAccessToken();
  });
}

void COAuthResponseParser::ParseTokenFields() {
  accessToken_ = ValueOf(rawInput_, "access_token");
  refreshToken_ = ValueOf(rawInput_, "refresh_token");
  idToken_ = ValueOf(rawInput_, "id_token");
  scope_ = ValueOf(rawInput_, "scope");
  const int lifetime = LeadingInteger(ValueOf(rawInput_, "expires_in"));
  tokenExpiresInSeconds_ = lifetime < 1 ? kDefaultLifetimeSeconds : lifetime;
  accessTokenTimestamp_ = LocalTimeNow();
}

void COAuthResponseParser::ParseEmailFromIdToken() { idTokenEmail_ = ValueOf(DecodeJwtPayload(idToken_), "email"); }

void COAuthResponseParser::ParseUserNameFromAccessToken() {
  // Microsoft's access tokens name the user in "unique_name" or "upn"; others are opaque and name nobody.
  const std::string claims = DecodeJwtPayload(accessToken_);
  userName_ = ValueOf(claims, "unique_name");
  if (userName_.empty()) userName_ = ValueOf(claims, "upn");
}

const std::string& COAuthResponseParser::UserEmail() const {
  return !userName_.empty() && userName_.find('@') != std::string::npos ? userName_ : idTokenEmail_;
}

STDMETHODIMP COAuthResponseParser::get_AccessToken(BSTR* pVal) { return ReturnText(pVal, accessToken_, CP_UTF8); }

STDMETHODIMP COAuthResponseParser::put_AccessToken(BSTR newVal) {
  return Guard([&] {
    accessToken_ = Utf8(newVal);
    accessTokenTimestamp_ = LocalTimeNow();
  });
}

STDMETHODIMP COAuthResponseParser::get_RefreshToken(BSTR* pVal) { return ReturnText(pVal, refreshToken_, CP_UTF8); }

STDMETHODIMP COAuthResponseParser::put_RefreshToken(BSTR newVal) {
  return Guard([&] { refreshToken_ = Utf8(newVal); });
}

STDMETHODIMP COAuthResponseParser::get_IdToken(BSTR* pVal) { return ReturnText(pVal, idToken_, CP_UTF8); }

STDMETHODIMP COAuthResponseParser::get_TokenExpiresInSeconds(LONG* pVal) {
  return ReturnValue(pVal, tokenExpiresInSeconds_);
}

STDMETHODIMP COAuthResponseParser::put_TokenExpiresInSeconds(LONG newVal) {
  tokenExpiresInSeconds_ = newVal;
  return S_OK;
}

STDMETHODIMP COAuthResponseParser::get_EmailInIdToken(BSTR* pVal) { return ReturnText(pVal, UserEmail(), CP_UTF8); }

STDMETHODIMP COAuthResponseParser::put_EmailInIdToken(BSTR newVal) {
  return Guard([&] { userName_ = Utf8(newVal); });
}

STDMETHODIMP COAuthResponseParser::get_AccessTokenTimestamp(DATE* pVal) {
  return ReturnValue(pVal, accessTokenTimestamp_);
}

STDMETHODIMP COAuthResponseParser::put_AccessTokenTimestamp(DATE newVal) {
  accessTokenTimestamp_ = newVal;
  return S_OK;
}

STDMETHODIMP COAuthResponseParser::get_Scope(BSTR* pVal) { return ReturnText(pVal, scope_, CP_UTF8); }

STDMETHODIMP COAuthResponseParser::put_Scope(BSTR newVal) {
  return Guard([&] { scope_ = Utf8(newVal); });
}

STDMETHODIMP COAuthResponseParser::SaveToFile(BSTR tokenFile, VARIANT_BOOL* pVal) {
  return Return(pVal, [&] { return WriteTokenFile(std::wstring(UpToNul(BstrView(tokenFile)))); });
}

bool COAuthResponseParser::WriteTokenFile(const std::wstring& path) const {
  // A line break inside a value would shift every line after it, and the file would read back as other tokens.
  const std::array<const std::string*, 4> texts = {&UserEmail(), &refreshToken_, &accessToken_, &scope_};
  for (const std::string* text : texts) {
    if (HasLineBreak(*text)) {
      SetLastError(ERROR_INVALID_DATA);
      return false;
    }
  }
  std::string content;
  content.reserve(1024);
  content.append(UserEmail()).append(kCrlf);
  content.append(refreshToken_).append(kCrlf);
  content.append(accessToken_).append(kCrlf);
  content.append(FormatString("%d", static_cast<int>(tokenExpiresInSeconds_))).append(kCrlf);
  content.append(scope_).append(kCrlf);
  const std::optional<FILETIME> obtained = LocalDateToFileTime(accessTokenTimestamp_);
  if (!obtained) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }

  // Written beside the old file and put in its place only when whole, so that a failure leaves the old tokens.
  const std::optional<std::wstring> folder = path.empty() ? std::nullopt : FolderOf(path);
  if (!folder) return false;
  std::wstring temporary(MAX_PATH, L'\0');
  if (!GetTempFileNameW(folder->c_str(), L"tok", 0, temporary.data())) return false;
  temporary.resize(temporary.find(L'\0'));
  const ScopeExit removeLeftover([&] { DeleteFileW(temporary.c_str()); });

  CFileHandle file;
  if (!file.OpenW(temporary, GENERIC_WRITE, 0, TRUNCATE_EXISTING) || !file.WriteAll(content)
      || !SetFileTime(file.GetHandle(), &*obtained, &*obtained, &*obtained) || !FlushFileBuffers(file.GetHandle())) {
    return false;
  }
  // The new file takes the protection that the user gave the one it replaces (a move keeps a file's own), and a
  // first one is for the current user alone: it holds the refresh token. It is set while the file is still held
  // without sharing, so that nobody opens it in between, and after the writing, which it may not allow.
  const bool replacing = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (!(replacing ? CopyFileProtection(path, temporary) : RestrictToCurrentUser(temporary))) return false;
  file.Close();
  return MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

STDMETHODIMP COAuthResponseParser::LoadFromFile(BSTR tokenFile, VARIANT_BOOL* pVal) {
  return Return(pVal, [&] {
    CFileHandle file;
    if (!file.OpenW(UpToNul(BstrView(tokenFile)), GENERIC_READ, 0, OPEN_EXISTING)) return false;
    const std::optional<std::string> content = file.ReadAll();
    FILETIME lastWrite;
    if (!content || !GetFileTime(file.GetHandle(), nullptr, nullptr, &lastWrite)) return false;
    const std::vector<std::string_view> lines = CompleteLines(*content);
    const std::optional<DATE> obtained = FileTimeToLocalDate(lastWrite);
    if (lines.size() < kMinimumTokenFileLines || !obtained) return false;

    idTokenEmail_ = userName_ = lines[0];
    refreshToken_ = lines[1];
    accessToken_ = lines[2];
    tokenExpiresInSeconds_ = LeadingInteger(lines[3]);
    if (lines.size() > kMinimumTokenFileLines) scope_ = lines[4];
    accessTokenTimestamp_ = *obtained;
    return true;
  });
}
