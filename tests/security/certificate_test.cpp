#include "security/certificate.h"

#include <gtest/gtest.h>

#include <array>

#include "foundation/safe_array.h"
#include "security/certificate_key.h"
#include "security/keys.h"

namespace {

bool ContainerExists(const std::string& keyProviderInfo) {
  const CRYPT_KEY_PROV_INFO& info = AsKeyProviderInfo(keyProviderInfo);
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextW(&provider, info.pwszContainerName, info.pwszProvName, info.dwProvType,
                            CRYPT_SILENT | (info.dwFlags & CRYPT_MACHINE_KEYSET))) {
    return false;
  }
  CryptReleaseContext(provider, 0);
  return true;
}

// The key container of a PFX import goes with the object, and with every new load.
TEST(Certificate, NoImportedKeyContainerOutlivesItsObject) {
  for (const LONG keyLocation : {CRYPT_USER_KEYSET, CRYPT_MACHINE_KEYSET}) {
    const Variant pfx = BytesToSafeArray(KeyFile("leaf.pfx"));
    const Bstr password(L"secret");
    auto certificate = MakeObject<CCertificate>();
    VARIANT_BOOL loaded = VARIANT_FALSE;
    ASSERT_EQ(certificate->LoadPFX(pfx, password.Get(), keyLocation, &loaded), S_OK);
    ASSERT_EQ(loaded, VARIANT_TRUE);
    ULONGLONG handle = 0;
    certificate->get_Handle(&handle);
    const std::string first = KeyProviderInfo(reinterpret_cast<PCCERT_CONTEXT>(handle)).value();
    ASSERT_TRUE(ContainerExists(first));

    ASSERT_EQ(certificate->LoadPFX(pfx, password.Get(), keyLocation, &loaded), S_OK);
    EXPECT_FALSE(ContainerExists(first));
    certificate->get_Handle(&handle);
    const std::string second = KeyProviderInfo(reinterpret_cast<PCCERT_CONTEXT>(handle)).value();
    ASSERT_TRUE(ContainerExists(second));
    certificate.Reset();
    EXPECT_FALSE(ContainerExists(second)) << keyLocation;
  }
}

// Numbers that are no certificate context, among them readable memory that only looks like one, are refused
// without a fault; a real context is taken.
TEST(Certificate, AHandleIsTakenOnlyWhenItIsACertificateContext) {
  const std::string der = KeyFile("leaf.der");
  PCCERT_CONTEXT real = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()));
  ASSERT_NE(real, nullptr);
  // Fields that point nowhere, and a certificate that is not the one the context describes.
  CERT_CONTEXT wild{X509_ASN_ENCODING, reinterpret_cast<BYTE*>(0x10), 200, real->pCertInfo, nullptr};
  CERT_INFO otherInfo = *real->pCertInfo;
  BYTE serial[] = {9, 9, 9};
  otherInfo.SerialNumber = {sizeof serial, serial};
  CERT_CONTEXT other{X509_ASN_ENCODING, real->pbCertEncoded, real->cbCertEncoded, &otherInfo, nullptr};
  CERT_CONTEXT noInfo{X509_ASN_ENCODING, real->pbCertEncoded, real->cbCertEncoded, reinterpret_cast<CERT_INFO*>(0x20),
                      nullptr};
  alignas(CERT_CONTEXT) std::array<BYTE, 256> zeros{};

  auto certificate = MakeObject<CCertificate>();
  for (const ULONGLONG value :
       {ULONGLONG{1}, ULONGLONG{0x10000}, ULONGLONG{0xDEADBEEF0000}, ~ULONGLONG{7}, reinterpret_cast<ULONGLONG>(&wild),
        reinterpret_cast<ULONGLONG>(&other), reinterpret_cast<ULONGLONG>(&noInfo),
        reinterpret_cast<ULONGLONG>(zeros.data()), reinterpret_cast<ULONGLONG>(zeros.data() + 1)}) {
    EXPECT_EQ(certificate->put_Handle(value), E_INVALIDARG) << std::hex << value;
    ULONGLONG held = 1;
    ASSERT_EQ(certificate->get_Handle(&held), S_OK);
    EXPECT_EQ(held, 0u);
  }
  ASSERT_EQ(certificate->put_Handle(reinterpret_cast<ULONGLONG>(real)), S_OK);
  ULONGLONG held = 0;
  ASSERT_EQ(certificate->get_Handle(&held), S_OK);
  EXPECT_EQ(held, reinterpret_cast<ULONGLONG>(real));
  VARIANT_BOOL has = VARIANT_FALSE;
  ASSERT_EQ(certificate->get_HasCertificate(&has), S_OK);
  EXPECT_EQ(has, VARIANT_TRUE);
}

}  // namespace
