// RSAES-OAEP encryption with a public key (RFC 8017, section 7.1.1), for the SHA-2 hashes that the platform's
// providers do not offer with OAEP. Only public numbers are computed here: no private-key arithmetic.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "security/digests.h"

// RSAEP (RFC 8017, section 5.1.1): message^exponent mod modulus, all most significant byte first, the result as long
// as the modulus. Nothing when the message is not below the modulus.
std::optional<std::string> RsaPublicOperation(std::string_view message, std::string_view modulus,
                                              std::string_view exponent);

// EME-OAEP with MGF1 over the same hash and an empty label; `seed` must have the hash's size. Nothing when the
// message is too long for a key of `keyLength` bytes.
std::optional<std::string> OaepEncode(std::string_view message, size_t keyLength, const HashAlgorithmInfo& hash,
                                      std::string_view seed);

// OaepEncode with a random seed, then RsaPublicOperation. The reason of a failure is in the thread's last error.
std::optional<std::string> RsaOaepEncrypt(std::string_view message, std::string_view modulus, std::string_view exponent,
                                          const HashAlgorithmInfo& hash);
