/*
 * Builds text from printf formats, numbers and system error codes. The error text joins the
 * system's message with a formatted code line, and a guard keeps the thread's last error unchanged
 * meanwhile, so a caller can format first and read the error later.
 */
#include "foundation/format.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "foundation/handles.h"
#include "foundation/text.h"

std::string SystemMessage(DWORD code) {
  // Some messages have places for arguments ("%1"), and there are none to give.
  constexpr DWORD kFlags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  constexpr DWORD kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

  UniqueHandle<char*, LocalFree> message;
  const DWORD length =
      FormatMessageA(kFlags, nullptr, code, kEnglish, reinterpret_cast<char*>(message.Put()), 0, nullptr);
  return length == 0 ? std::string() : std::string(message.Get(), length);
}

std::string FormatString(const char* format, ...) {
  if (!format) return {};
  const LastErrorGuard keepLastError;

  // Most texts fit the first try; only a longer one is formatted a second time, into room of its size.
  char first[256];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(first, sizeof first, format, arguments);
  va_end(arguments);
  if (length <= 0) return {};

  std::string text;
  // The length excludes the NUL, so 255 characters still fit and 256 do not.
  if (static_cast<size_t>(length) < sizeof first) {
    text.assign(first, static_cast<size_t>(length));
  } else {
    text.resize(static_cast<size_t>(length));
    // The first pass used up the argument list, so it has to be started again.
    va_start(arguments, format);
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    va_end(arguments);
  }
  text.resize(UpToNul(text).size());
  return text;
}

namespace {

void AppendDigits(std::string& out, uint64_t value, size_t digits, int base) {
  // The largest 64-bit value has 20 decimal digits, so any base from 10 up fits. `digits` is a
  // minimum: 5 with 2 gives "05", while 2026 with 2 stays "2026".
  char text[20];
  const auto end = std::to_chars(std::begin(text), std::end(text), value, base).ptr;
  const auto length = static_cast<size_t>(end - text);
  if (length < digits) out.append(digits - length, '0');
  out.append(text, length);
}

}  // namespace

void AppendDecimal(std::string& out, uint64_t value, size_t digits) { AppendDigits(out, value, digits, 10); }

void AppendHex(std::string& out, uint64_t value, size_t digits) { AppendDigits(out, value, digits, 16); }

std::string FormatNativeError(DWORD code, std::string_view tag) {
  const LastErrorGuard keepLastError;
  // The code is shown signed, so 0x80070005 reads -2147024891.
  std::string text = SystemMessage(code) + FormatString("NativeErrorCode: %d", static_cast<int>(code));
  if (!tag.empty()) text.append(" ").append(tag);
  text += kCrlf;
  return text;
}
