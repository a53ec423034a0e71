// Lenient splitting of mail addresses and address lists, as people and mail programs write them. Nothing is validated.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "idl/platform.h"

struct ParsedAddress {
  std::string name;
  std::string address;
};

// Splits `"Doe, John" <jd@example.com>`; without a display name the address serves as one. When a code page is given,
// the display name is decoded to UTF-8 by DecodeMimeHeader with that default.
ParsedAddress ParseAddress(std::string_view text, std::optional<UINT> decodeNameFrom = std::nullopt);

// Splits at every ',' and ';' outside double quotes. Items are trimmed, and those that hold nothing but quotes and
// angle brackets are left out.
std::vector<std::string> SplitAddressList(std::string_view list);
