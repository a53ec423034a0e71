#include "security/hash_signer.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/text.h"
#include "security/certificate_key.h"
#include "security/keys.h"

namespace {

constexpr std::string_view kMessage = "The quick brown fox jumps over the lazy dog";

std::string Sign(CHashSigner& signer) {
  EXPECT_TRUE(signer.HashData(kMessage)) << signer.GetLastError();
  EXPECT_TRUE(signer.SignHash()) << signer.GetLastError();
  return signer.GetSignature();
}

// Whether the key container that the certificate names can still be opened.
bool ContainerExists(const std::string& keyProviderInfo) {
  const CRYPT_KEY_PROV_INFO& info = AsKeyProviderInfo(keyProviderInfo);
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextW(&provider, info.pwszContainerName, info.pwszProvName, info.dwProvType, CRYPT_SILENT)) {
    return false;
  }
  CryptReleaseContext(provider, 0);
  return true;
}

// FIPS 180-2, appendix A and B.
TEST(HashSigner, DigestsMatchTheStandardVectors) {
  const struct {
    ALG_ID algorithm;
    std::string_view digest;
  } cases[] = {
      {0, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {CALG_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {CALG_SHA_256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {CALG_SHA_512, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},  // Any other is SHA-256.
  };
  for (const auto& c : cases) {
    CHashSigner signer;
    ASSERT_TRUE(signer.InitHash(c.algorithm));
    ASSERT_TRUE(signer.HashData("a"));
    ASSERT_TRUE(signer.HashData({}));
    ASSERT_TRUE(signer.HashData("bc"));
    EXPECT_EQ(ToHex(signer.GetHashValue().value()), c.digest);
    EXPECT_FALSE(signer.HashData("more"));  // The digest ends the hash.
  }
}

TEST(HashSigner, SignaturesFromAKeyTextMatchOpenSsl) {
  for (const auto& [algorithm, expected] :
       {std::pair{CALG_SHA1, "message.sha1.sig"}, {CALG_SHA_256, "message.sha256.sig"}}) {
    CHashSigner signer;
    ASSERT_TRUE(signer.InitFromRsaKey(KeyFile("rsa2048.pk8.pem"), algorithm)) << signer.GetLastError();
    const std::string signature = Sign(signer);
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_EQ(ToHex(signature), ToHex(KeyFile(expected)));  // Most significant byte first.
  }
}

TEST(HashSigner, RefusesMissingKeys) {
  CHashSigner signer;
  EXPECT_FALSE(signer.InitFromCertificate(CALG_SHA_256));
  EXPECT_EQ(signer.GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(signer.InitFromRsaKey(KeyFile("rsa2048.pub.pem"), CALG_SHA_256));
  EXPECT_EQ(signer.GetLastError(), static_cast<DWORD>(CRYPT_E_UNEXPECTED_MSG_TYPE));
  EXPECT_FALSE(signer.InitFromRsaKey("not a key", CALG_SHA_256));
  EXPECT_EQ(signer.GetLastError(), static_cast<DWORD>(CRYPT_E_UNEXPECTED_MSG_TYPE));
  EXPECT_FALSE(signer.LoadPfxFile(KeyPath("nokey.pfx"), L"secret", 0));
  EXPECT_EQ(signer.GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  EXPECT_FALSE(signer.LoadPfxFile(KeyPath("truncated.pfx"), L"secret", 0));
  EXPECT_NE(signer.GetLastError(), 0u);
  EXPECT_FALSE(signer.LoadPfxFile(KeyPath("leaf.pfx"), L"wrong", 0));
  EXPECT_NE(signer.GetLastError(), 0u);
  EXPECT_FALSE(signer.LoadPfxFile(KeyPath("missing.pfx"), L"secret", 0));
  EXPECT_EQ(signer.GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(HashSigner, SignsWithTheKeyOfAPfxAndDeletesItsContainer) {
  std::string keyProviderInfo;
  {
    CHashSigner signer;
    ASSERT_TRUE(signer.LoadPfxFile(KeyPath("leaf.pfx"), L"secret", 0)) << signer.GetLastError();
    wchar_t name[64] = {};
    CertGetNameStringW(signer.GetCertificate(), CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), name, 64);
    EXPECT_STREQ(name, L"Ann Signer");  // Not the intermediate or the root of the same file.
    EXPECT_EQ(signer.GetPublicKeyInfo().size(), 294u);
    keyProviderInfo = KeyProviderInfo(signer.GetCertificate()).value();
    ASSERT_TRUE(ContainerExists(keyProviderInfo));

    ASSERT_TRUE(signer.InitFromCertificate(CALG_SHA_256)) << signer.GetLastError();
    EXPECT_EQ(ToHex(Sign(signer)), ToHex(KeyFile("message.leaf.sha256.sig")));
  }
  EXPECT_FALSE(ContainerExists(keyProviderInfo));

  CHashSigner machine;
  EXPECT_TRUE(machine.LoadPfxFile(KeyPath("leaf.pfx"), L"secret", CRYPT_MACHINE_KEYSET)) << machine.GetLastError();
  CHashSigner emptyPassword;
  EXPECT_TRUE(emptyPassword.LoadPfxFile(KeyPath("empty.pfx"), L"", 0)) << emptyPassword.GetLastError();
}

TEST(HashSigner, KeysOfTwoPfxFilesStayApart) {
  auto ann = std::make_unique<CHashSigner>();
  CHashSigner bob;
  ASSERT_TRUE(ann->LoadPfxFile(KeyPath("leaf.pfx"), L"secret", 0)) << ann->GetLastError();
  ASSERT_TRUE(bob.LoadPfxFile(KeyPath("bob.pfx"), L"secret", 0)) << bob.GetLastError();
  ASSERT_TRUE(ann->InitFromCertificate(CALG_SHA_256)) << ann->GetLastError();
  EXPECT_EQ(ToHex(Sign(*ann)), ToHex(KeyFile("message.leaf.sha256.sig")));
  ann.reset();
  ASSERT_TRUE(bob.InitFromCertificate(CALG_SHA1)) << bob.GetLastError();
  EXPECT_EQ(ToHex(Sign(bob)), ToHex(KeyFile("message.bob.sha1.sig")));
}

TEST(HashSigner, FindsACertificateWithItsKeyInASystemStore) {
  const std::string pfx = KeyFile("bob.pfx");
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), reinterpret_cast<BYTE*>(const_cast<char*>(pfx.data()))};
  UniqueCertStore imported(PFXImportCertStore(&blob, L"secret", 0));
  ASSERT_TRUE(imported);
  // The physical store in the registry: what is deleted through the logical system store may come back.
  UniqueCertStore my(CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY"));
  ASSERT_TRUE(my);
  UniqueCertificate added;
  ASSERT_TRUE(CertAddCertificateContextToStore(my.Get(), CertEnumCertificatesInStore(imported.Get(), nullptr),
                                               CERT_STORE_ADD_REPLACE_EXISTING, added.Put()));
  const ScopeExit remove([&] {
    DeleteKeyContainer(added.Get(), false);
    CertDeleteCertificateFromStore(CertDuplicateCertificateContext(added.Get()));
    CertControlStore(my.Get(), 0, CERT_STORE_CTRL_COMMIT, nullptr);
  });
  // A registry store may keep what was added until it is committed or closed.
  ASSERT_TRUE(CertControlStore(my.Get(), 0, CERT_STORE_CTRL_COMMIT, nullptr));

  CHashSigner signer;
  ASSERT_TRUE(signer.FindCertificate(L"bob recipient", CERT_SYSTEM_STORE_CURRENT_USER, L"MY")) << signer.GetLastError();
  ASSERT_TRUE(signer.InitFromCertificate(CALG_SHA1)) << signer.GetLastError();
  EXPECT_EQ(ToHex(Sign(signer)), ToHex(KeyFile("message.bob.sha1.sig")));

  EXPECT_FALSE(signer.FindCertificate(L"nobody at all", CERT_SYSTEM_STORE_CURRENT_USER, L"MY"));
  EXPECT_EQ(signer.GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
}

}  // namespace
