// Punycode (RFC 3492): the code points of one label as ASCII, without the "xn--" prefix.
// Both directions take quadratic time by their nature, so the caller bounds the length of the label.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// ASCII letters come out in lowercase. Nothing for a value that is not a code point, or on overflow.
std::optional<std::string> PunycodeEncode(std::u32string_view codePoints);

// ASCII letters keep their case. Nothing for malformed input, on overflow, or for a value beyond U+10FFFF.
std::optional<std::u32string> PunycodeDecode(std::string_view text);
