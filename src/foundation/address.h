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

// One mailbox of an address list as a reader takes it apart. The name is the phrase with its quotes and escapes
// resolved and its blanks made single, encoded words left for the caller to decode; a mailbox without a phrase takes
// the text of its comments, the older way of naming the person ("a@example.com (Ann A)").
struct Mailbox {
  std::string name;
  std::string address;
};

// An address list by RFC 5322, section 3.4, with the obsolete forms of section 4.4: groups give their members but not
// their names, comments are not part of an address, quoted strings may hold commas and semicolons, and a route in
// front of an address is dropped. A semicolon outside a group separates like a comma, as many programs write it. A
// named mailbox without an address ("Name <>") is kept with an empty address.
std::vector<Mailbox> ParseAddressList(std::string_view list);
