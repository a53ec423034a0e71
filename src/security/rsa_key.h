// RSA keys given as text: PEM (RFC 7468) or bare base64 of DER, in the PKCS #1, PKCS #8 and SubjectPublicKeyInfo
// forms. The reader is a flat walk over the INTEGERs of the DER, not an ASN.1 parser. The writers make the CryptoAPI
// private-key blob that CHashSigner imports, and the DER public key of a DKIM record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Each part is a number, most significant byte first. The private parts are wiped when the key goes.
struct RsaKey {
  RsaKey() = default;
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;
  RsaKey(RsaKey&&) = default;
  RsaKey& operator=(RsaKey&&) = default;
  ~RsaKey();

  // In the order of PKCS #1 RSAPrivateKey (RFC 8017, appendix A.1.2).
  std::string modulus;
  std::string publicExponent;
  std::string privateExponent;
  std::string prime1;
  std::string prime2;
  std::string exponent1;
  std::string exponent2;
  std::string coefficient;
  // False for a key read from a public form: then only modulus and publicExponent are set.
  bool isPrivate = false;
};

// Every reader fails with nothing and the thread's last error ERROR_INVALID_DATA (13).
std::optional<RsaKey> LoadRsaKey(std::string_view text);
std::optional<RsaKey> ParseRsaPrivateKeyPkcs1(std::string_view der);
std::optional<RsaKey> ParseRsaPublicKeyPkcs1(std::string_view der);
std::optional<RsaKey> ParseRsaPrivateKeyPkcs8(std::string_view der);
std::optional<RsaKey> ParseRsaPublicKeyInfo(std::string_view der);

// The contents of the INTEGERs, in document order, at most `most` of them. The walk enters SEQUENCE, OCTET STRING and
// BIT STRING and passes over everything else. With `dropLeadingZero`, a content of odd length loses a leading 0x00.
// Nothing when an element claims more bytes than remain. The views point into `der`.
std::optional<std::vector<std::string_view>> ReadDerIntegers(std::string_view der, size_t most, bool dropLeadingZero);

// What the readers check before a key leaves them. A public key: a modulus that is odd and more than one byte, and a
// public exponent that is odd and above 1. A private key besides: every part at most the size that the modulus
// gives it, the public exponent within 32 bits (what the platform's blob holds), and parts that agree with each
// other: n = p q, d mod (p - 1) = dp, d mod (q - 1) = dq, e dp = 1 mod (p - 1), e dq = 1 mod (q - 1) and
// q qinv = 1 mod p (RFC 8017, section 3.2).
bool RsaPublicKeyHolds(const RsaKey& key);
bool RsaPrivateKeyHolds(const RsaKey& key);

// PRIVATEKEYBLOB: BLOBHEADER, RSAPUBKEY, then the parts least significant byte first, each at its fixed size.
std::string BuildRsaPrivateKeyBlob(const RsaKey& key);
// RFC 5280 SubjectPublicKeyInfo with rsaEncryption, and the RSAPublicKey inside it.
std::string BuildRsaPublicKeyInfo(const RsaKey& key);
std::string BuildRsaPublicKeyDer(const RsaKey& key);

// The first four bytes at most, most significant first.
uint32_t BigEndianToUInt32(std::string_view bytes);

// Wipes and empties every part.
void FreeRsaKey(RsaKey& key);
