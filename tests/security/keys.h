// The files that make_keys.sh leaves for the tests.
#pragma once

#include <string>
#include <string_view>

#include "foundation/file_handle.h"

inline std::wstring KeyPath(std::string_view name) {
  const std::string path = std::string(SECURITY_KEYS) + std::string(name);
  return std::wstring(path.begin(), path.end());
}

inline std::string KeyFile(std::string_view name) { return ReadWholeFile(KeyPath(name)).value(); }
