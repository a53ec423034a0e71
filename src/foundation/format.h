// printf-style formatting, and the readable text of a Windows error code. Neither disturbs the thread's last error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "idl/platform.h"

// The conversions are those of C99 ("%zu", "%lld"). The result ends at its first NUL.
[[gnu::format(gnu_printf, 1, 2)]] std::string FormatString(const char* format, ...);

// `value` in decimal or in lowercase hexadecimal, with leading zeros up to `digits` digits, after the text of `out`:
// for the text of every message, where a formatted print costs several times as much.
void AppendDecimal(std::string& out, uint64_t value, size_t digits = 1);
void AppendHex(std::string& out, uint64_t value, size_t digits = 1);

// The system's English text for the code as the system gives it, line end included; empty when it has none.
std::string SystemMessage(DWORD code);

// The system's English text for the code, where it has one, then the code and the tag:
// "Access is denied.\r\nNativeErrorCode: 5 [SaveMail]\r\n".
std::string FormatNativeError(DWORD code, std::string_view tag = {});
