// The checks of a key's parts against each other; every limb that held a private part is wiped when its number goes.
#include <string_view>
#include <utility>

#include "security/big_number.h"
#include "security/rsa_key.h"

namespace {

// A number that may hold a private part: its limbs are wiped when it goes.
class Number {
 public:
  explicit Number(std::string_view bigEndian) : limbs_(BigNumberFromBytes(bigEndian)) {}
  explicit Number(BigNumber limbs) : limbs_(std::move(limbs)) {}
  Number(const Number& other) = delete;
  Number& operator=(const Number& other) = delete;
  ~Number() { Wipe(limbs_); }

  bool IsOne() const { return Equal(limbs_, BigNumber{1}); }
  friend bool operator==(const Number& a, const Number& b) { return Equal(a.limbs_, b.limbs_); }
  friend Number operator*(const Number& a, const Number& b) { return Number(Multiply(a.limbs_, b.limbs_)); }
  // The remainder by `divisor`, which is not zero.
  friend Number operator%(const Number& a, const Number& divisor) { return Number(Reduce(a.limbs_, divisor.limbs_)); }
  // This minus one; the number is not zero.
  Number MinusOne() const {
    BigNumber result = limbs_;
    Subtract(result, BigNumber{1});
    return Number(std::move(result));
  }

 private:
  BigNumber limbs_;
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
