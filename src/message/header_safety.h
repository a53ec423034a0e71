// What keeps text from outside inside the header line it was meant for (RFC 5322, section 2.2.3): no caller's text
// may start another header line or end the header block.
#pragma once

#include <string>
#include <string_view>

// The value with every line break that folds kept as CRLF (a break followed by SP or TAB and more than blanks), and
// every other line break, and the blanks of a continuation line that holds nothing else, turned into a single space.
// Line breaks at the end are dropped.
std::string FoldSafe(std::string_view value);

// A field name of printable ASCII without ':' (RFC 5322, section 3.6.8); other bytes are dropped.
std::string SafeFieldName(std::string_view name);

// The contents of a quoted string: '"' and '\' get a backslash, and line breaks are handled as by FoldSafe.
std::string QuotedStringContent(std::string_view text);

// A charset name or similar token: control characters, blanks, '"' and '?' are dropped.
std::string SafeToken(std::string_view text);

// The value of a field folded at its blanks (RFC 5322, section 2.2.3), so that each of its lines, the first with the
// name and ": " before it, keeps within 76 characters wherever a blank allows. Folds already in the value stay.
std::string FoldLongLines(std::string_view name, std::string_view value);
