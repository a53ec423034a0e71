// Reads texts from the registry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "idl/platform.h"

// A REG_SZ or REG_EXPAND_SZ value, not expanded, up to its first NUL. An empty name means the key's default value.
// Nothing when the value is missing, cannot be read or has another type.
std::optional<std::wstring> ReadRegistryText(HKEY root, std::wstring_view subKey, std::wstring_view valueName);
