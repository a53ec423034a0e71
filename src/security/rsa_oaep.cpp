#include "security/rsa_oaep.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "foundation/digest.h"
#include "idl/platform.h"

namespace {

// An unsigned number in 32-bit limbs, least significant first.
using Number = std::vector<uint32_t>;

Number FromBigEndian(std::string_view bytes) {
  Number number((bytes.size() + 3) / 4, 0);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const size_t fromEnd = bytes.size() - 1 - i;
    number[fromEnd / 4] |= uint32_t{static_cast<uint8_t>(bytes[i])} << (8 * (fromEnd % 4));
  }
  return number;
}

std::string ToBigEndian(const Number& number, size_t length) {
  std::string bytes(length, '\0');
  for (size_t fromEnd = 0; fromEnd < length && fromEnd / 4 < number.size(); ++fromEnd) {
    bytes[length - 1 - fromEnd] = static_cast<char>(number[fromEnd / 4] >> (8 * (fromEnd % 4)));
  }
  return bytes;
}

bool Bit(const Number& number, size_t index) { return (number[index / 32] >> (index % 32)) & 1; }

bool NotBelow(const Number& left, const Number& right) {
  for (size_t i = std::max(left.size(), right.size()); i-- > 0;) {
    const uint32_t l = i < left.size() ? left[i] : 0;
    const uint32_t r = i < right.size() ? right[i] : 0;
    if (l != r) return l > r;
  }
  return true;
}

void Subtract(Number& left, const Number& right) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < left.size(); ++i) {
    const uint64_t r = (i < right.size() ? right[i] : 0) + borrow;
    borrow = left[i] < r ? 1 : 0;
    left[i] = static_cast<uint32_t>((uint64_t{left[i]} + (borrow << 32)) - r);
  }
}

Number Multiply(const Number& left, const Number& right) {
  Number product(left.size() + right.size(), 0);
  for (size_t i = 0; i < left.size(); ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; j < right.size(); ++j) {
      const uint64_t sum = uint64_t{left[i]} * right[j] + product[i + j] + carry;
      product[i + j] = static_cast<uint32_t>(sum);
      carry = sum >> 32;
    }
    product[i + right.size()] = static_cast<uint32_t>(carry);
  }
  return product;
}

// The remainder, one bit at a time: slow but plain, and the numbers here are few.
Number Reduce(const Number& value, const Number& modulus) {
  Number remainder(modulus.size() + 1, 0);
  for (size_t bit = value.size() * 32; bit-- > 0;) {
    uint32_t carry = Bit(value, bit) ? 1 : 0;
    for (uint32_t& limb : remainder) {
      const uint32_t next = limb >> 31;
      limb = limb << 1 | carry;
      carry = next;
    }
    if (NotBelow(remainder, modulus)) Subtract(remainder, modulus);
  }
  remainder.resize(modulus.size());
  return remainder;
}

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
  const Number n = FromBigEndian(modulus);
  const Number m = FromBigEndian(message);
  const Number e = FromBigEndian(exponent);
  if (n.empty() || NotBelow(m, n)) {
    ::SetLastError(static_cast<DWORD>(NTE_BAD_DATA));
    return std::nullopt;
  }

  Number result(n.size(), 0);
  result[0] = 1;
  const Number base = Reduce(m, n);
  for (size_t bit = e.size() * 32; bit-- > 0;) {
    result = Reduce(Multiply(result, result), n);
    if (Bit(e, bit)) result = Reduce(Multiply(result, base), n);
  }
  return ToBigEndian(result, modulus.size());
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
