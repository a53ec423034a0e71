// Digests and random bytes from the system, for any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

enum class DigestAlgorithm { Md5, Sha1 };

// The digest in lowercase hexadecimal; nothing when the system refuses.
std::optional<std::string> HashToHex(std::string_view bytes, DigestAlgorithm algorithm);

// Bytes that are fit for keys and secrets; nothing when the system refuses.
std::optional<std::string> RandomBytes(size_t count);
