// The checks of a key's parts against each other. The numbers are a few thousand bits at most and each is used a
// handful of times while a key is read, so plain schoolbook arithmetic on 32-bit limbs is enough; every limb that held
// a private part is wiped when its number goes.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "idl/platform.h"
#include "security/rsa_key.h"

namespace {

// A non-negative number, least significant limb first, without high zero limbs.
class Number {
 public:
  Number() = default;
  explicit Number(std::string_view bigEndian) {
    limbs_.assign((bigEndian.size() + 3) / 4, 0);
    for (size_t i = 0; i < bigEndian.size(); ++i) {
      const size_t fromLow = bigEndian.size() - 1 - i;
      limbs_[fromLow / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(bigEndian[i])) << (fromLow % 4 * 8);
    }
    Trim();
  }
  Number(const Number& other) = default;
  Number& operator=(const Number& other) {
    if (this != &other) {
      Wipe();
      limbs_ = other.limbs_;
    }
    return *this;
  }
  ~Number() { Wipe(); }

  bool IsOne() const { return limbs_.size() == 1 && limbs_[0] == 1; }

  friend bool operator==(const Number& a, const Number& b) { return a.limbs_ == b.limbs_; }

  friend Number operator*(const Number& a, const Number& b) {
    Number product;
    product.limbs_.assign(a.limbs_.size() + b.limbs_.size(), 0);
    for (size_t i = 0; i < a.limbs_.size(); ++i) {
      uint64_t carry = 0;
      for (size_t j = 0; j < b.limbs_.size(); ++j) {
        const uint64_t sum = static_cast<uint64_t>(a.limbs_[i]) * b.limbs_[j] + product.limbs_[i + j] + carry;
        product.limbs_[i + j] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
      }
      product.limbs_[i + b.limbs_.size()] = static_cast<uint32_t>(carry);
    }
    product.Trim();
    return product;
  }

  // This minus one; the number is not zero.
  Number MinusOne() const {
    Number result = *this;
    for (uint32_t& limb : result.limbs_) {
      if (limb-- != 0) break;
    }
    result.Trim();
    return result;
  }

  // The remainder of this by `divisor`, which is not zero, one bit at a time.
  Number operator%(const Number& divisor) const {
    Number rest;
    for (size_t bit = limbs_.size() * 32; bit-- > 0;) {
      rest.ShiftLeftOne((limbs_[bit / 32] >> (bit % 32)) & 1);
      if (!rest.IsBelow(divisor)) rest.Subtract(divisor);
    }
    return rest;
  }

 private:
  void Trim() {
    while (!limbs_.empty() && limbs_.back() == 0)
      limbs_.pop_back();
  }

  void Wipe() {
    if (!limbs_.empty()) SecureZeroMemory(limbs_.data(), limbs_.size() * sizeof limbs_[0]);
  }

  void ShiftLeftOne(uint32_t lowBit) {
    uint32_t carry = lowBit;
    for (uint32_t& limb : limbs_) {
      const uint32_t next = limb >> 31;
      limb = limb << 1 | carry;
      carry = next;
    }
    if (carry != 0) limbs_.push_back(carry);
  }

  bool IsBelow(const Number& other) const {
    if (limbs_.size() != other.limbs_.size()) return limbs_.size() < other.limbs_.size();
    return std::lexicographical_compare(limbs_.rbegin(), limbs_.rend(), other.limbs_.rbegin(), other.limbs_.rend());
  }

  // This minus `other`, which is not larger.
  void Subtract(const Number& other) {
    uint64_t borrow = 0;
    for (size_t i = 0; i < limbs_.size(); ++i) {
      const uint64_t take = (i < other.limbs_.size() ? other.limbs_[i] : 0) + borrow;
      borrow = limbs_[i] < take ? 1 : 0;
      limbs_[i] = static_cast<uint32_t>(static_cast<uint64_t>(limbs_[i]) - take);
    }
    Trim();
  }

  std::vector<uint32_t> limbs_;
};

bool IsZero(std::string_view number) { return number.find_first_not_of('\0') == std::string_view::npos; }
bool IsOdd(std::string_view number) { return !number.empty() && (static_cast<uint8_t>(number.back()) & 1) != 0; }

}  // namespace

bool RsaPublicKeyHolds(const RsaKey& key) {
  return key.modulus.size() > 1 && IsOdd(key.modulus) && IsOdd(key.publicExponent)
         && !(key.publicExponent.size() == 1 && key.publicExponent[0] == 1);
}

bool RsaPrivateKeyHolds(const RsaKey& key) {
  const size_t full = key.modulus.size();
  const size_t half = (full + 1) / 2;
  if (!RsaPublicKeyHolds(key) || key.publicExponent.size() > 4 || key.privateExponent.size() > full) return false;
  for (const std::string* part : {&key.prime1, &key.prime2, &key.exponent1, &key.exponent2, &key.coefficient}) {
    if (part->size() > half || IsZero(*part)) return false;
  }
  if (IsZero(key.privateExponent)) return false;

  const Number n(key.modulus), e(key.publicExponent), d(key.privateExponent);
  const Number p(key.prime1), q(key.prime2), dp(key.exponent1), dq(key.exponent2), qinv(key.coefficient);
  if (!(p * q == n) || p.IsOne() || q.IsOne()) return false;
  const Number pMinusOne = p.MinusOne(), qMinusOne = q.MinusOne();
  return d % pMinusOne == dp && d % qMinusOne == dq && (e * dp % pMinusOne).IsOne() && (e * dq % qMinusOne).IsOne()
         && (q * qinv % p).IsOne();
}
