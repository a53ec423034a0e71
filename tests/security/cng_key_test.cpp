#include <gtest/gtest.h>

#include "foundation/text.h"
#include "security/certificate_key.h"
#include "security/digests.h"
#include "security/keys.h"
#include "security/object_ids.h"
#include "security/rsa_key.h"

namespace {

constexpr std::string_view kMessage = "The quick brown fox jumps over the lazy dog";

BYTE* Bytes(std::string& text) { return reinterpret_cast<BYTE*>(text.data()); }

std::string Sha256(std::string_view bytes) { return ComputeDigest(*FindHashAlgorithm(Oid::Sha256), bytes).value(); }

UniqueNcryptProvider SoftwareProvider() {
  UniqueNcryptProvider provider;
  EXPECT_EQ(NCryptOpenStorageProvider(provider.Put(), MS_KEY_STORAGE_PROVIDER, 0), 0);
  return provider;
}

// The key of a PEM file in the software key storage provider, without a name: it lives in the process alone.
UniqueNcryptKey ImportedKey(std::string_view pem) {
  const auto rsa = LoadRsaKey(pem);
  EXPECT_TRUE(rsa && rsa->isPrivate);
  BCRYPT_RSAKEY_BLOB header{BCRYPT_RSAPRIVATE_MAGIC,
                            static_cast<ULONG>(rsa->modulus.size() * 8),
                            static_cast<ULONG>(rsa->publicExponent.size()),
                            static_cast<ULONG>(rsa->modulus.size()),
                            static_cast<ULONG>(rsa->prime1.size()),
                            static_cast<ULONG>(rsa->prime2.size())};
  std::string blob(reinterpret_cast<const char*>(&header), sizeof header);
  blob += rsa->publicExponent + rsa->modulus + rsa->prime1 + rsa->prime2;
  const UniqueNcryptProvider provider = SoftwareProvider();
  UniqueNcryptKey key;
  EXPECT_EQ(NCryptImportKey(provider.Get(), 0, BCRYPT_RSAPRIVATE_BLOB, nullptr, key.Put(), Bytes(blob),
                            static_cast<DWORD>(blob.size()), 0),
            0);
  SecureZeroMemory(blob.data(), blob.size());
  return key;
}

// Whether the leaf certificate's public key takes the signature as RSASSA-PSS with that salt length.
bool LeafVerifiesPss(std::string_view digest, std::string signature, ULONG saltLength) {
  const std::string der = KeyFile("leaf.der");
  const UniqueCertificate certificate(CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size())));
  UniqueBcryptKey key;
  EXPECT_TRUE(certificate
              && CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &certificate.Get()->pCertInfo->SubjectPublicKeyInfo, 0,
                                             nullptr, key.Put()));
  BCRYPT_PSS_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM, saltLength};
  std::string input(digest);
  return BCryptVerifySignature(key.Get(), &padding, Bytes(input), static_cast<ULONG>(input.size()), Bytes(signature),
                               static_cast<ULONG>(signature.size()), BCRYPT_PAD_PSS)
         == 0;
}

// The road of a certificate whose key a key storage provider holds: the key signs where it is, and is never
// exported. OpenSSL judges the PKCS #1 signature here, and both paddings of a fresh key in the Python tests.
TEST(CngKey, SignsBothPaddingsWhereTheKeyIs) {
  const UniqueNcryptKey key = ImportedKey(KeyFile("leaf.key"));
  const std::string digest = Sha256(kMessage);

  const auto pkcs1 = SignDigestWithCngKey(key.Get(), BCRYPT_SHA256_ALGORITHM, digest, false);
  ASSERT_TRUE(pkcs1) << ::GetLastError();
  EXPECT_EQ(ToHex(*pkcs1), ToHex(KeyFile("message.leaf.sha256.sig")));  // OpenSSL's, most significant byte first.

  const auto pss = SignDigestWithCngKey(key.Get(), BCRYPT_SHA256_ALGORITHM, digest, true);
  const auto again = SignDigestWithCngKey(key.Get(), BCRYPT_SHA256_ALGORITHM, digest, true);
  ASSERT_TRUE(pss && again) << ::GetLastError();
  EXPECT_EQ(pss->size(), 256u);
  EXPECT_NE(*pss, *again);  // A new salt each time.
  EXPECT_TRUE(LeafVerifiesPss(digest, *pss, 32));
  EXPECT_FALSE(LeafVerifiesPss(digest, *pss, 20));
  EXPECT_FALSE(LeafVerifiesPss(Sha256("another message"), *pss, 32));
}

TEST(CngKey, SigningFailuresReportTheReason) {
  const UniqueNcryptKey key = ImportedKey(KeyFile("leaf.key"));
  ::SetLastError(0);
  EXPECT_FALSE(SignDigestWithCngKey(key.Get(), L"NO-SUCH-HASH", Sha256(kMessage), false));
  EXPECT_NE(::GetLastError(), 0u);
}

}  // namespace
