// The log that the browser's stand-ins keep for the tests: one line for each thing they were asked to do, appended to
// the file named by PELORIN_BROWSER_LOG. Several stand-ins may write to it at once.
#pragma once

#include <string>
#include <string_view>

#include "foundation/code_page.h"
#include "idl/platform.h"

inline void Record(std::wstring_view line) {
  wchar_t path[MAX_PATH];
  if (!GetEnvironmentVariableW(L"PELORIN_BROWSER_LOG", path, MAX_PATH)) return;
  const HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = WStringToMultiByte(line, CP_UTF8) + "\n";
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}
