// Bytes are held in std::string; these give them the pointer types that Windows functions ask for, and back.
#pragma once

#include <string>
#include <string_view>

#include "idl/platform.h"

inline const BYTE* AsBytes(std::string_view bytes) { return reinterpret_cast<const BYTE*>(bytes.data()); }
inline BYTE* AsWritableBytes(std::string& bytes) { return reinterpret_cast<BYTE*>(bytes.data()); }

inline std::string_view BytesView(const void* data, size_t size) { return {static_cast<const char*>(data), size}; }
