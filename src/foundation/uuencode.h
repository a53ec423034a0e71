// Reading of uuencoded bodies (POSIX, "uuencode", the historical algorithm).
#pragma once

#include <string>
#include <string_view>

// The file between the "begin" line and the "end" line; either may be missing. Lines may end in CRLF, LF or CR.
std::string UuDecode(std::string_view text);
