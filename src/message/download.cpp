// Fetching a web resource for an attachment, an inline part or an imported document.
#include <array>

#include "foundation/format.h"
#include "foundation/handles.h"
#include "foundation/text.h"
#include "message/html_references.h"
#include "message/message.h"

#include <wininet.h>

namespace {

using UniqueInternet = UniqueHandle<HINTERNET, InternetCloseHandle>;

constexpr char kAgent[] = "Microsoft Internet Explorer";
constexpr DWORD kPieceSize = 8096;
// Statuses from this value up, 404 for example, make DownloadUrl fail; 399 still passes, and so
// does an answer without a readable status.
constexpr DWORD kFirstHttpError = 400;

// A number that the response's header names, when it has that header.
std::optional<DWORD> QueryNumber(HINTERNET request, DWORD what) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  DWORD index = 0;
  // The number flag makes WinINet write a DWORD instead of text, so the buffer is exactly that
  // size. Index 0 asks for the first header of its kind.
  if (!HttpQueryInfoA(request, what | HTTP_QUERY_FLAG_NUMBER, &value, &size, &index)) return std::nullopt;
  return value;
}

std::string QueryText(HINTERNET request, DWORD what) {
  std::array<char, 256> text{};
  // One byte is held back, so the zeroed array stays terminated. A value too long for the buffer
  // fails the query and gives an empty string.
  DWORD size = text.size() - 1;
  DWORD index = 0;
  if (!HttpQueryInfoA(request, what, text.data(), &size, &index)) return {};
  return std::string(text.data(), std::min<DWORD>(size, text.size() - 1));
}

// The last path segment with its blanks, control characters and bytes beyond ASCII percent-encoded, unless it
// already holds an escape.
std::string UrlEncodeLastSegment(std::string_view url) {
  const size_t slash = url.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == url.size()) return std::string(url);
  const std::string_view segment = url.substr(slash + 1);
  if (segment.find('%') != std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, slash + 1));
  for (const char c : segment) {
    // Without the cast, a byte such as 0xC3 would be negative where char is signed and print as
    // "FFFFFFC3".
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x21 && byte <= 0x7E) {
      out += c;
    } else {
      out += FormatString("%%%02X", byte);
    }
  }
  return out;
}

}  // namespace

// Returns the whole resource or nothing, never a part of it. ImportMail and ImportMailEx give up
// when it returns nothing.
std::optional<std::string> CSmtpMessage::DownloadUrl(std::string_view url) {
  if (url.empty()) return std::nullopt;
  // WinINet would open FTP addresses too; this check lets only http and https through.
  if (!IsWebAddress(url)) {
    lastError = FormatNativeError(ERROR_INTERNET_UNRECOGNIZED_SCHEME, "[InternetOpenUrlA]");
    return std::nullopt;
  }
  const UniqueInternet session(InternetOpenA(kAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  if (!session) {
    lastError = FormatNativeError(GetLastError(), "[InternetOpen]");
    return std::nullopt;
  }
  const DWORD flags = StartsWithNoCase(url, "https") ? INTERNET_FLAG_SECURE : 0;
  // The encoded copy also supplies the terminator that a string_view lacks, and lives until the
  // call returns. Declared after the session, the request is closed before it.
  const UniqueInternet request(
      InternetOpenUrlA(session.Get(), UrlEncodeLastSegment(url).c_str(), nullptr, 0, flags, 0));
  if (!request) {
    lastError = FormatNativeError(GetLastError(), "[InternetOpenUrlA]");
    return std::nullopt;
  }
  // An error page is not the resource that was asked for.
  if (const std::optional<DWORD> status = QueryNumber(request.Get(), HTTP_QUERY_STATUS_CODE);
      status && *status >= kFirstHttpError) {
    const std::string reason = QueryText(request.Get(), HTTP_QUERY_STATUS_TEXT);
    // A 404 with the reason "Not Found" reads "status 404 Not Found."; without a reason the space
    // before it goes too.
    lastError = FormatString("The server answered with the HTTP status %lu%s%s.\r\n[InternetOpenUrlA]\r\n",
                             static_cast<unsigned long>(*status), reason.empty() ? "" : " ", reason.c_str());
    return std::nullopt;
  }
  const std::optional<DWORD> announced = QueryNumber(request.Get(), HTTP_QUERY_CONTENT_LENGTH);
  std::string body;
  std::array<char, kPieceSize> piece{};
  while (true) {
    DWORD read = 0;
    const BOOL ok = InternetReadFile(request.Get(), piece.data(), kPieceSize, &read);
    lastError = FormatNativeError(GetLastError(), "[InternetReadFile]");
    // A body cut short by a failed read is not the resource.
    if (!ok) return std::nullopt;
    // A successful read of zero bytes marks the end of the resource.
    if (read == 0) break;
    body.append(piece.data(), read);
  }
  // With 1000 bytes announced and 600 received the download fails; without a Content-Length there
  // is nothing to compare.
  if (announced && body.size() < *announced) {
    lastError = FormatString("The connection closed after %zu of the %lu bytes announced.\r\n[InternetReadFile]\r\n",
                             body.size(), static_cast<unsigned long>(*announced));
    return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  // The loop sets lastError after successful reads as well, so success has to clear it.
  lastError.clear();
  return body;
}
