// Fetching a web resource for an attachment, an inline part or an imported document.
#include <array>

#include "foundation/format.h"
#include "foundation/handles.h"
#include "foundation/text.h"
#include "message/message.h"

#include <wininet.h>

namespace {

using UniqueInternet = UniqueHandle<HINTERNET, InternetCloseHandle>;

constexpr char kAgent[] = "Microsoft Internet Explorer";
constexpr DWORD kPieceSize = 8096;

// The last path segment with its blanks, control characters and bytes beyond ASCII percent-encoded, unless it
// already holds an escape.
std::string UrlEncodeLastSegment(std::string_view url) {
  const size_t slash = url.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == url.size()) return std::string(url);
  const std::string_view segment = url.substr(slash + 1);
  if (segment.find('%') != std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, slash + 1));
  for (const char c : segment) {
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

std::optional<std::string> CSmtpMessage::DownloadUrl(std::string_view url) {
  if (url.empty()) return std::nullopt;
  const UniqueInternet session(InternetOpenA(kAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  if (!session) {
    lastError = FormatNativeError(GetLastError(), "[InternetOpen]");
    return std::nullopt;
  }
  const DWORD flags = StartsWithNoCase(url, "https") ? INTERNET_FLAG_SECURE : 0;
  const UniqueInternet request(
      InternetOpenUrlA(session.Get(), UrlEncodeLastSegment(url).c_str(), nullptr, 0, flags, 0));
  if (!request) {
    lastError = FormatNativeError(GetLastError(), "[InternetOpenUrlA]");
    return std::nullopt;
  }
  std::string body;
  std::array<char, kPieceSize> piece{};
  while (true) {
    DWORD read = 0;
    const BOOL ok = InternetReadFile(request.Get(), piece.data(), kPieceSize, &read);
    lastError = FormatNativeError(GetLastError(), "[InternetReadFile]");
    // A body cut short by a failed read is not the resource.
    if (!ok) return std::nullopt;
    if (read == 0) break;
    body.append(piece.data(), read);
  }
  if (body.empty()) return std::nullopt;
  lastError.clear();
  return body;
}
