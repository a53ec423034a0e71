// Bytes to and from the VARIANTs in which COM clients pass them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/automation.h"

// A VT_ARRAY | VT_UI1 vector that starts at index 0, or VT_EMPTY when there are no bytes. Throws std::bad_alloc.
Variant BytesToSafeArray(std::string_view bytes);

// Takes a BSTR, as its UTF-16 bytes, or a one-dimensional array of bytes or of integer VARIANTs, of which the low bytes
// count. The array may come by reference or in a VARIANT that does, as a script's variable does. Refuses all else.
std::optional<std::string> SafeArrayToBytes(const VARIANT& value);
