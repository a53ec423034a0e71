/*
 * Converts between big-endian bytes and little-endian limbs and does unsigned arithmetic on them.
 * Reduce builds on the bit test, the comparison and the subtraction; the other operations stand
 * alone.
 */
#include "security/big_number.h"

#include <algorithm>

#include "idl/platform.h"

BigNumber BigNumberFromBytes(std::string_view bigEndian) {
  // Rounds up to whole limbs: the five bytes 01 02 03 04 05 give two, 0x02030405 and then 0x01.
  BigNumber number((bigEndian.size() + 3) / 4, 0);
  for (size_t i = 0; i < bigEndian.size(); ++i) {
    const size_t fromEnd = bigEndian.size() - 1 - i;
    number[fromEnd / 4] |= uint32_t{static_cast<uint8_t>(bigEndian[i])} << (8 * (fromEnd % 4));
  }
  return number;
}

std::string BigNumberToBytes(const BigNumber& number, size_t length) {
  // Starts as zeros, so a short number is padded in front: 5 at length 3 gives 00 00 05.
  std::string bytes(length, '\0');
  for (size_t fromEnd = 0; fromEnd < length && fromEnd / 4 < number.size(); ++fromEnd) {
    bytes[length - 1 - fromEnd] = static_cast<char>(number[fromEnd / 4] >> (8 * (fromEnd % 4)));
  }
  return bytes;
}

// `index` must lie below 32 times the number of limbs; it is not checked.
bool BigNumberBit(const BigNumber& number, size_t index) { return (number[index / 32] >> (index % 32)) & 1; }

bool NotBelow(const BigNumber& left, const BigNumber& right) {
  for (size_t i = std::max(left.size(), right.size()); i-- > 0;) {
    const uint32_t l = i < left.size() ? left[i] : 0;
    const uint32_t r = i < right.size() ? right[i] : 0;
    // The highest differing limb decides; without one the numbers are equal, which counts as not
    // below.
    if (l != r) return l > r;
  }
  return true;
}

bool Equal(const BigNumber& left, const BigNumber& right) { return NotBelow(left, right) && NotBelow(right, left); }

void Subtract(BigNumber& left, const BigNumber& right) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < left.size(); ++i) {
    const uint64_t r = (i < right.size() ? right[i] : 0) + borrow;
    borrow = left[i] < r ? 1 : 0;
    // Adds 2^32 when this limb is too small: 0 minus 1 gives 0xFFFFFFFF and a borrow for the next
    // limb.
    left[i] = static_cast<uint32_t>((uint64_t{left[i]} + (borrow << 32)) - r);
  }
}

BigNumber Multiply(const BigNumber& left, const BigNumber& right) {
  BigNumber product(left.size() + right.size(), 0);
  for (size_t i = 0; i < left.size(); ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; j < right.size(); ++j) {
      // Cannot overflow: (2^32-1)^2 + 2(2^32-1) is exactly 2^64-1.
      const uint64_t sum = uint64_t{left[i]} * right[j] + product[i + j] + carry;
      product[i + j] = static_cast<uint32_t>(sum);
      carry = sum >> 32;
    }
    product[i + right.size()] = static_cast<uint32_t>(carry);
  }
  return product;
}

// One bit at a time: slow but plain.
BigNumber Reduce(const BigNumber& value, const BigNumber& modulus) {
  // The extra limb takes the bit that doubling may push out of the modulus's width.
  BigNumber remainder(modulus.size() + 1, 0);
  for (size_t bit = value.size() * 32; bit-- > 0;) {
    uint32_t carry = BigNumberBit(value, bit) ? 1 : 0;
    for (uint32_t& limb : remainder) {
      const uint32_t next = limb >> 31;
      limb = limb << 1 | carry;
      carry = next;
    }
    // The remainder was below the modulus, so after doubling and adding a bit one subtraction is
    // enough. For 13 mod 5 it runs 1, 3, 6-5=1, 3.
    if (NotBelow(remainder, modulus)) Subtract(remainder, modulus);
  }
  remainder.resize(modulus.size());
  return remainder;
}

void Wipe(BigNumber& number) {
  // Unlike a plain memset, this is not optimized away when the number is no longer used.
  if (!number.empty()) SecureZeroMemory(number.data(), number.size() * sizeof number[0]);
}
