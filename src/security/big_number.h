// Unsigned numbers of a few thousand bits, in 32-bit limbs, least significant first: the schoolbook arithmetic that
// the OAEP public-key operation and the checks of a key's parts need. The numbers are few and used a handful of
// times each, so plain is enough.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using BigNumber = std::vector<uint32_t>;

BigNumber BigNumberFromBytes(std::string_view bigEndian);
// The number most significant byte first, at exactly `length` bytes (high bytes beyond it are dropped).
std::string BigNumberToBytes(const BigNumber& number, size_t length);
bool BigNumberBit(const BigNumber& number, size_t index);
// Comparisons ignore high zero limbs.
bool NotBelow(const BigNumber& left, const BigNumber& right);
bool Equal(const BigNumber& left, const BigNumber& right);
// `left` minus `right`, which is not larger.
void Subtract(BigNumber& left, const BigNumber& right);
BigNumber Multiply(const BigNumber& left, const BigNumber& right);
// The remainder by `modulus`, which is not zero, in as many limbs as the modulus has.
BigNumber Reduce(const BigNumber& value, const BigNumber& modulus);
// Zeroes the limbs, for numbers that held a private part.
void Wipe(BigNumber& number);
