// The quoted-printable transfer encoding (RFC 2045, section 6.7).
#pragma once

#include <string>
#include <string_view>

// Lines of at most 76 characters, broken after a blank where there is one; none begins with a full stop. CRLF and a
// bare LF stay as they are. Decoding gives back the same bytes, plus a CRLF when their last line had no end.
std::string QuotedPrintableEncode(std::string_view bytes);

// Never fails: a '=' that starts neither an escape nor a soft line break stands for itself, and an escape that the end
// of the text cuts short is dropped.
std::string QuotedPrintableDecode(std::string_view text);
