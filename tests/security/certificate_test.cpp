#include "security/certificate.h"

#include <gtest/gtest.h>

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

}  // namespace
