#include "foundation/format.h"

#include <cstdarg>
#include <cstdio>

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

  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  if (length <= 0) return {};

  std::string text(length, '\0');
  va_start(arguments, format);
  std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  va_end(arguments);
  text.resize(UpToNul(text).size());
  return text;
}

std::string FormatNativeError(DWORD code, std::string_view tag) {
  const LastErrorGuard keepLastError;
  std::string text = SystemMessage(code) + FormatString("NativeErrorCode: %d", static_cast<int>(code));
  if (!tag.empty()) text.append(" ").append(tag);
  text += kCrlf;
  return text;
}
