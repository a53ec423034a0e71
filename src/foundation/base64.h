// Base64 and base64url (RFC 4648, sections 4 and 5).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// How encoded text is cut into lines. A length below 10 or an empty separator means that it is not.
struct LineWrap {
  size_t lineLength = 0;
  std::string_view separator;

  static constexpr LineWrap None() { return {}; }
  // RFC 2045, section 6.8.
  static constexpr LineWrap Mime() { return {76, "\r\n"}; }
};

// The separator follows every full line, so the text ends with one only when its last line is full.
std::string Base64Encode(std::string_view bytes, LineWrap wrap = LineWrap::None());

// Base64Encode straight onto the end of `out`, which grows once. `bytes` must not lie in `out`.
void AppendBase64(std::string& out, std::string_view bytes, LineWrap wrap = LineWrap::None());

// Never fails: characters outside the alphabet are passed over, the closing padding may be missing or too long, and a
// '=' anywhere else counts as zero. A text of fewer than three characters gives nothing.
std::string Base64Decode(std::string_view text);

// One line, without padding.
std::string Base64UrlEncode(std::string_view bytes);

// Takes either alphabet, with or without padding.
std::string Base64UrlDecode(std::string_view text);
