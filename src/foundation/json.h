// Finds values directly in JSON text (RFC 8259), without validating it or building a tree.
//
// A raw value is the text as written: a string with its quotes, an object with its braces. A key path is member names
// separated by ':', compared without regard to case; the first member of a name wins. Every view in a result points
// into the text that was passed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The trimmed raw value; empty when the path leads nowhere.
std::string_view FindJsonValue(std::string_view json, std::string_view keyPath);

// A missing member reads as empty, 0 or false, and so does a quoted number or boolean.
std::string JsonGetStringValue(std::string_view json, std::string_view keyPath);
int JsonGetIntValue(std::string_view json, std::string_view keyPath);
bool JsonGetBoolValue(std::string_view json, std::string_view keyPath);
// JsonGetStringValue that also decodes \u0000 to \u001f, the form in which JsonEscape writes the control characters
// without a short escape, so that a text that JsonEscape wrote reads back the same.
std::string JsonGetWrittenStringValue(std::string_view json, std::string_view keyPath);

// The untrimmed raw value of one member of an object, whose braces may be missing.
std::optional<std::string_view> FindJsonMember(std::string_view object, std::string_view key);

// The raw elements of an array, whose brackets may be missing. Two commas in a row give an empty element, and
// whitespace before a comma stays with its element.
std::vector<std::string_view> SplitJsonArray(std::string_view array);

struct JsonMember {
  std::string_view name;
  std::string_view rawValue;
};

// Splits `"name": value` at the first colon outside a string.
std::optional<JsonMember> SplitJsonMember(std::string_view member);

// From the index after an opening quote or bracket to the index after its closing one; npos when there is none.
size_t SkipJsonString(std::string_view text, size_t index);
size_t SkipJsonBlock(std::string_view text, char open, char close, size_t index);

// Decodes the two-character escapes. Any other, \uXXXX included, stays as written.
std::string JsonUnescape(std::string_view text);

// The claims of a JSON Web Token (RFC 7519); empty when it is not one. The signature is not verified.
std::string DecodeJwtPayload(std::string_view token);

// The content of a JSON string for the text (RFC 8259, section 7): quotation mark, reverse solidus and control
// characters escaped, all else as it is.
std::string JsonEscape(std::string_view text);
