// The two CMS records of S/MIME (RFC 5652): a SignedData of a byte string made with a certificate's private key, and
// an EnvelopedData of a byte string for a set of recipient certificates. It also holds the tables that turn the
// numeric choices of the COM interfaces into object identifiers.
//
// A PKCS #1 v1.5 signature is made by CryptSignMessage, with the key where it is (a store or a smart card). RSASSA-PSS
// SignedData (RFC 4056), SignedData by a key that only CNG opens, and all EnvelopedData are written here as DER, over
// the platform's hashes, ciphers, random numbers and RSA operations, since its message functions cannot make them in a
// form that others read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "idl/platform.h"

#include <wincrypt.h>

// Content encryption by `EncryptionAlgorithm`: 0 RC2, 1 RC4, 2 DES, 3 Triple DES, 4 to 6 AES-128, -192 and -256;
// any other value AES-128 (RC2 before Windows Vista).
std::string_view ContentEncryptionOid(LONG choice);
// The OAEP hash by `OaepHashAlgorithm`: 1 to 3 SHA-256, -384 and -512, any other value SHA-1.
std::string_view OaepHashOid(LONG choice);
// The signature's hash by `SignatureHashAlgorithm`: 0 SHA-1, 1 to 3 SHA-256, -384 and -512, 4 MD5; any other value
// SHA-256 (SHA-1 before Windows Vista).
std::string_view SignatureHashOid(LONG choice);

class CmsWrapper {
 public:
  // The DER ContentInfo of a SignedData with one signer. The certificates go in with the signer's first. Nothing, with
  // the reason in the thread's last error, on failure.
  std::optional<std::string> CryptSignMessage(std::string_view content, PCCERT_CONTEXT signer,
                                              std::span<const PCCERT_CONTEXT> moreCertificates, bool detached,
                                              std::string_view hashOid, bool pss);

  // The DER ContentInfo of an EnvelopedData. The key goes to each recipient by RSAES-OAEP (RFC 8017, RFC 4055) when the
  // content is encrypted with AES and the OAEP hash is of SHA-2, else by RSAES-PKCS1-v1_5.
  std::optional<std::string> CryptEncryptMessage(std::string_view content, std::span<const PCCERT_CONTEXT> recipients,
                                                 std::string_view contentEncryptionOid, std::string_view oaepHashOid);

  // RSAES-OAEP-params with MGF1 over the same hash and the default empty label. Empty for SHA-1, where every field
  // has its default; nothing for an identifier that is not of SHA-1 or SHA-2.
  static std::optional<std::string> EncodeOaepParameters(std::string_view hashOid);
  // RSASSA-PSS-params with MGF1 over the same hash and a salt as long as the digest (RFC 4055, section 3.1).
  static std::optional<std::string> EncodePssParameters(std::string_view hashOid);
  // The current UTC time as DER Time: UTCTime for the years 1950 to 2049, else GeneralizedTime (RFC 5652, 11.3).
  static std::string EncodeSigningTime();

 private:
  std::optional<std::string> SignPkcs1(std::string_view content, PCCERT_CONTEXT signer,
                                       std::span<const PCCERT_CONTEXT> moreCertificates, bool detached,
                                       std::string_view hashOid);
  // The SignedData written here, signed with RSASSA-PSS or, by a key that only CNG opens, with PKCS #1 v1.5.
  std::optional<std::string> SignHere(std::string_view content, PCCERT_CONTEXT signer,
                                      std::span<const PCCERT_CONTEXT> moreCertificates, bool detached,
                                      std::string_view hashOid, bool pss);
};
