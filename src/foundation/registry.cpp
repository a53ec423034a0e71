#include "foundation/registry.h"

#include "foundation/text.h"

std::optional<std::wstring> ReadRegistryText(HKEY root, std::wstring_view subKey, std::wstring_view valueName) {
  constexpr DWORD kFlags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  const std::wstring terminatedKey(subKey);
  const std::wstring terminatedName(valueName);

  std::wstring text;
  DWORD byteCount = MAX_PATH * sizeof(wchar_t);
  LSTATUS status = ERROR_MORE_DATA;
  // Another process may lengthen the value between two calls.
  while (status == ERROR_MORE_DATA) {
    text.assign(byteCount / sizeof(wchar_t) + 1, L'\0');
    byteCount = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    status =
        RegGetValueW(root, terminatedKey.c_str(), terminatedName.c_str(), kFlags, nullptr, text.data(), &byteCount);
  }
  if (status != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(UpToNul(text));
}
