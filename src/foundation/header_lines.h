// Reading and editing of header blocks (RFC 5322, section 2.2) and of the parameters in their values.
//
// Lines end in CRLF or LF, and a block ends at its first empty line, so a whole message may be passed for one. Names
// are compared without regard to case. Every view in a result points into the text that was passed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text.h"

struct HeaderField {
  std::string_view name;
  // Trimmed at both ends, but neither unfolded nor decoded.
  std::string_view value;
  // The offsets of the field's first character and of the one after its last line break.
  size_t start = 0;
  size_t end = 0;
};

// The index-th field of that name, which the colon must follow directly.
std::optional<HeaderField> GetHeaderValue(std::string_view headers, std::string_view name, int index = 0);

// The value of the first field of that name, for callers to whom a missing field and an empty one are the same.
std::string_view GetHeaderValueOrEmpty(std::string_view headers, std::string_view name);

// All fields in their order, found in one pass. A line without a name and a colon is not a field.
std::vector<HeaderField> GetHeaderFields(std::string_view headers);

// The index-th of GetHeaderFields.
std::optional<HeaderField> GetHeaderAt(std::string_view headers, int index);

// What precedes the parameters of a value: "text/plain" of "text/plain; charset=utf-8".
std::string_view GetHeaderMainValue(std::string_view value);

// A parameter of a value (RFC 2045, section 5.1) without its quotes. A backslash is an ordinary character.
std::optional<std::string_view> GetHeaderParameter(std::string_view value, std::string_view name);

// A parameter in any of the forms of RFC 2231 as well: "name*=charset'language'%XX", and a value split into sections
// "name*0", "name*1*" and so on. The extended form, converted from its charset to UTF-8, wins over the plain one
// (which is returned as it stands, encoded words and all); a charset that cannot be converted leaves the bytes as
// they are.
std::optional<std::string> GetMimeParameter(std::string_view value, std::string_view name);

// Makes "name: value" the last field of the block. Line breaks in the value are the caller's to keep out or fold.
void InsertHeaderLine(std::string& headers, std::string_view name, std::string_view value);

// Removes the fields of that name with their continuation lines.
void RemoveHeader(std::string& headers, std::string_view name, Occurrences which);

// The offset of the first empty line that follows another line. The body itself begins after that empty line.
std::optional<size_t> FindBodyStart(std::string_view text);

// What follows the empty line of FindBodyStart; empty when there is none.
std::string_view BodyAfterHeaders(std::string_view text);
