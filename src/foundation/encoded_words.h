// Decoding of header text that holds encoded words (RFC 2047).
#pragma once

#include <string>
#include <string_view>

#include "idl/platform.h"

struct DecodedHeader {
  // UTF-8.
  std::string text;
  // That of the last encoded word that was decoded, or the default when there is none: always one that converts.
  UINT codePage = 0;
};

// Unfolds and decodes a header value. Text outside the words is read in the default code page, and so is everything
// from a malformed word on. A word whose charset is unknown or cannot be converted stays as it stands. The result may
// hold any character, line breaks too.
DecodedHeader DecodeMimeHeader(std::string_view raw, UINT defaultCodePage);

// The text of DecodeMimeHeader alone.
std::string DecodeMimeHeaderCp(std::string_view raw, UINT defaultCodePage);
