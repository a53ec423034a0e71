#include "security/rsa_oaep.h"

#include <cstdint>

#include "foundation/digest.h"
#include "idl/platform.h"
#include "security/big_number.h"

namespace {

std::optional<std::string> Digest(const HashAlgorithmInfo& hash, std::string_view bytes) {
  return ComputeDigest(hash, bytes);
}

// MGF1 (RFC 8017, appendix B.2.1).
std::optional<std::string> Mgf1(const HashAlgorithmInfo& hash, std::string_view seed, size_t length) {
  std::string mask;
  for (uint32_t counter = 0; mask.size() < length; ++counter) {
    std::string input(seed);
    for (int shift = 24; shift >= 0; shift -= 8)
      input += static_cast<char>(counter >> shift);
    const auto block = Digest(hash, input);
    if (!block) return std::nullopt;
    mask += *block;
  }
  mask.resize(length);
  return mask;
}

void XorInto(std::string& target, std::string_view mask) {
  for (size_t i = 0; i < target.size(); ++i)
    target[i] = static_cast<char>(target[i] ^ mask[i]);
}

}  // namespace

std::optional<std::string> RsaPublicOperation(std::string_view message, std::string_view modulus,
                                              std::string_view exponent) {
  while (!modulus.empty() && modulus.front() == '\0')
    modulus.remove_prefix(1);
  const BigNumber n = BigNumberFromBytes(modulus);
  const BigNumber m = BigNumberFromBytes(message);
  const BigNumber e = BigNumberFromBytes(exponent);
  if (n.empty() || NotBelow(m, n)) {
    ::SetLastError(static_cast<DWORD>(NTE_BAD_DATA));
    return std::nullopt;
  }

  BigNumber result(n.size(), 0);
  result[0] = 1;
  const BigNumber base = Reduce(m, n);
  for (size_t bit = e.size() * 32; bit-- > 0;) {
    result = Reduce(Multiply(result, result), n);
    if (BigNumberBit(e, bit)) result = Reduce(Multiply(result, base), n);
  }
  return BigNumberToBytes(result, modulus.size());
}

std::optional<std::string> OaepEncode(std::string_view message, size_t keyLength, const HashAlgorithmInfo& hash,
                                      std::string_view seed) {
  const size_t hashLength = hash.size;
  if (seed.size() != hashLength || keyLength < 2 * hashLength + 2 || message.size() > keyLength - 2 * hashLength - 2) {
    ::SetLastError(static_cast<DWORD>(NTE_BAD_LEN));
    return std::nullopt;
  }
  const auto labelHash = Digest(hash, {});
  if (!labelHash) return std::nullopt;

  // DB = lHash || PS || 0x01 || M
  std::string block = *labelHash;
  block.append(keyLength - message.size() - 2 * hashLength - 2, '\0');
  block += '\x01';
  block += message;
  const auto blockMask = Mgf1(hash, seed, block.size());
  if (!blockMask) return std::nullopt;
  XorInto(block, *blockMask);

  std::string maskedSeed(seed);
  const auto seedMask = Mgf1(hash, block, hashLength);
  if (!seedMask) return std::nullopt;
  XorInto(maskedSeed, *seedMask);
  return std::string(1, '\0') + maskedSeed + block;
}

std::optional<std::string> RsaOaepEncrypt(std::string_view message, std::string_view modulus, std::string_view exponent,
                                          const HashAlgorithmInfo& hash) {
  while (!modulus.empty() && modulus.front() == '\0')
    modulus.remove_prefix(1);
  const auto seed = RandomBytes(hash.size);
  if (!seed) {
    ::SetLastError(static_cast<DWORD>(NTE_FAIL));
    return std::nullopt;
  }
  const auto encoded = OaepEncode(message, modulus.size(), hash, *seed);
  if (!encoded) return std::nullopt;
  return RsaPublicOperation(*encoded, modulus, exponent);
}
