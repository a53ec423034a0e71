// Decoding of a MIME body by its Content-Transfer-Encoding (RFC 2045, section 6).
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The decoder that a body needs. Identity serves "7bit", "8bit", "binary" and every unknown name.
enum class BodyCoding { Identity, Base64, QuotedPrintable, Uuencode };

// The name is compared whole, without regard to case.
BodyCoding BodyCodingFromName(std::string_view name);

std::string DecodeTransferCoding(std::string_view body, BodyCoding coding);

// What becomes of the line breaks that end a quoted-printable body.
enum class TrailingLineBreaks { Keep, Trim };

// The decoded body of a whole part (header block, empty line, body); nothing when the part has no body.
std::optional<std::string> DecodeContentTransferEncoding(std::string_view part,
                                                         TrailingLineBreaks trailing = TrailingLineBreaks::Keep);
