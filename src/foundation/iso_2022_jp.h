// ISO-2022-JP (RFC 1468), the usual form of Japanese mail, on top of the system's EUC-JP tables.
//
// JIS X 0208 is EUC-JP with the high bit of both bytes cleared, so the codec needs no table of its own. The system's
// code page 20932 keeps JIS X 0212 in two bytes, the second without its high bit, where EUC-JP proper puts 8F in front.
#pragma once

#include <string>
#include <string_view>

#include "idl/platform.h"

inline constexpr UINT kSystemEucJpCodePage = 20932;

// Reads every escape sequence of ISO-2022-JP and its extensions in mail (JIS C 6226, JIS X 0201 Roman and katakana,
// JIS X 0212, SO and SI). A byte that does not belong to the current set becomes U+FFFD.
std::wstring Iso2022JpToWide(std::string_view bytes);
// A piece that starts and ends in ASCII, and returns to ASCII before every line break. Half-width katakana become
// their full-width forms, as ISO-2022-JP has no room for them; a character that JIS X 0208 lacks becomes "?".
std::string WideToIso2022Jp(std::wstring_view text);

// EUC-JP proper, with JIS X 0212 behind the byte 8F, to and from UTF-16.
std::wstring EucJpToWide(std::string_view bytes);
std::string WideToEucJp(std::wstring_view text);
