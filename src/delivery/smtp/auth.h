// The keyed digest of CRAM-MD5 (RFC 2195) and the MD5 beneath it, as raw bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

std::optional<std::string> Md5Hash(std::string_view first, std::string_view second);
// HMAC-MD5 (RFC 2104); a key longer than 64 bytes is replaced by its digest.
std::optional<std::string> HmacMd5(std::string_view text, std::string_view key);
