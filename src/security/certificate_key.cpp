#include "security/certificate_key.h"

#include "foundation/bytes.h"
#include "foundation/code_page.h"
#include "foundation/guid.h"
#include "foundation/windows_version.h"

namespace {

// The part of a PUBLICKEYBLOB after its BLOBHEADER: RSAPUBKEY and modulus. The header names the key's use, which
// differs between a certificate and its container.
std::optional<std::string> PublicKeyBlob(HCRYPTKEY key) {
  DWORD size = 0;
  if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size)) return std::nullopt;
  std::string blob(size, '\0');
  if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, reinterpret_cast<BYTE*>(blob.data()), &size)) return std::nullopt;
  blob.resize(size);
  if (blob.size() < sizeof(BLOBHEADER)) return std::nullopt;
  return blob.substr(sizeof(BLOBHEADER));
}

// The key as a PRIVATEKEYBLOB, which the caller wipes.
std::optional<std::string> ExportPrivateKey(HCRYPTPROV provider, DWORD keySpec) {
  UniqueCryptKey userKey;
  DWORD size = 0;
  if (!CryptGetUserKey(provider, keySpec, userKey.Put())
      || !CryptExportKey(userKey.Get(), 0, PRIVATEKEYBLOB, 0, nullptr, &size)) {
    return std::nullopt;
  }
  std::string blob(size, '\0');
  if (!CryptExportKey(userKey.Get(), 0, PRIVATEKEYBLOB, 0, AsWritableBytes(blob), &size)) {
    SecureZeroMemory(blob.data(), blob.size());
    return std::nullopt;
  }
  blob.resize(size);
  return blob;
}

// A new key container of that provider holding the key; false leaves none behind.
bool ImportIntoNewContainer(const std::wstring& name, const CRYPT_KEY_PROV_INFO& provider, DWORD machine,
                            const std::string& blob) {
  UniqueCryptProvider own;
  if (!CryptAcquireContextW(own.Put(), name.c_str(), provider.pwszProvName, provider.dwProvType,
                            CRYPT_NEWKEYSET | CRYPT_SILENT | machine)) {
    return false;
  }
  UniqueCryptKey moved;
  if (CryptImportKey(own.Get(), AsBytes(blob), static_cast<DWORD>(blob.size()), 0, CRYPT_EXPORTABLE, moved.Put())) {
    return true;
  }
  own.Reset();
  HCRYPTPROV gone = 0;
  CryptAcquireContextW(&gone, name.c_str(), provider.pwszProvName, provider.dwProvType, CRYPT_DELETEKEYSET | machine);
  return false;
}

// The key property of the store's other certificates goes: they may all name the container of the import, which is
// gone, and a container of their own would stay behind.
void ForgetOtherKeys(PCCERT_CONTEXT certificate, HCERTSTORE store, const std::wstring& importedName, bool machineKeys) {
  PCCERT_CONTEXT other = nullptr;
  while ((other = CertEnumCertificatesInStore(store, other)) != nullptr) {
    if (CertCompareCertificate(X509_ASN_ENCODING, other->pCertInfo, certificate->pCertInfo)) continue;
    const auto otherInfo = KeyProviderInfo(other);
    if (!otherInfo) continue;
    const wchar_t* const otherName = AsKeyProviderInfo(*otherInfo).pwszContainerName;
    if (otherName && importedName != otherName) DeleteKeyContainer(other, machineKeys);
    CertSetCertificateContextProperty(other, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr);
  }
}

}  // namespace

UniqueCryptProvider AcquireVerifyContext(const wchar_t* name, DWORD type) {
  UniqueCryptProvider provider;
  for (const DWORD flags : {DWORD{CRYPT_VERIFYCONTEXT}, DWORD{CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET}}) {
    if (CryptAcquireContextW(provider.Put(), nullptr, name, type, flags)) return provider;
  }
  return {};
}

const wchar_t* RsaAesProviderName() {
  return IsWindowsVersionOrGreater(5, 2, 2) ? MS_ENH_RSA_AES_PROV_W : MS_ENH_RSA_AES_PROV_XP_W;
}

UniqueCryptProvider AcquireRsaAesProvider() { return AcquireVerifyContext(RsaAesProviderName(), PROV_RSA_AES); }

std::optional<std::string> KeyProviderInfo(PCCERT_CONTEXT certificate) {
  DWORD size = 0;
  if (!certificate || !CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    return std::nullopt;
  }
  std::string buffer(size, '\0');
  if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) {
    return std::nullopt;
  }
  return buffer;
}

std::optional<CertificateKey> AcquireCertificateKey(PCCERT_CONTEXT certificate) {
  CertificateKey key;
  DWORD reportedSpec = 0;
  BOOL callerFrees = FALSE;
  if (CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_USE_PROV_INFO_FLAG | CRYPT_ACQUIRE_SILENT_FLAG,
                                        nullptr, &key.handle, &reportedSpec, &callerFrees)) {
    if (callerFrees) key.provider.Reset(key.handle);
  } else {
    // Not every platform opens a container of the machine's key sets from the property; it is opened here then.
    const auto buffer = KeyProviderInfo(certificate);
    if (!buffer) return std::nullopt;
    const CRYPT_KEY_PROV_INFO& info = AsKeyProviderInfo(*buffer);
    if (!CryptAcquireContextW(key.provider.Put(), info.pwszContainerName, info.pwszProvName, info.dwProvType,
                              (info.dwFlags & CRYPT_MACHINE_KEYSET) | CRYPT_SILENT)) {
      return std::nullopt;
    }
    key.handle = key.provider.Get();
    reportedSpec = info.dwKeySpec;
  }

  UniqueCryptKey certificateKey;
  if (!CryptImportPublicKeyInfo(key.handle, kCertificateEncodings, &certificate->pCertInfo->SubjectPublicKeyInfo,
                                certificateKey.Put())) {
    return std::nullopt;
  }
  const auto wanted = PublicKeyBlob(certificateKey.Get());
  if (!wanted) return std::nullopt;

  const DWORD first = reportedSpec == AT_SIGNATURE ? AT_SIGNATURE : AT_KEYEXCHANGE;
  for (const DWORD spec : {first, first == AT_SIGNATURE ? DWORD{AT_KEYEXCHANGE} : DWORD{AT_SIGNATURE}}) {
    UniqueCryptKey held;
    if (!CryptGetUserKey(key.handle, spec, held.Put())) continue;
    if (PublicKeyBlob(held.Get()) == wanted) {
      key.keySpec = spec;
      return key;
    }
  }
  ::SetLastError(static_cast<DWORD>(NTE_BAD_KEYSET));
  return std::nullopt;
}

UniqueCryptProvider OpenKeyContainerInRsaAesProvider(PCCERT_CONTEXT certificate) {
  const auto buffer = KeyProviderInfo(certificate);
  if (!buffer) return {};
  const CRYPT_KEY_PROV_INFO& info = AsKeyProviderInfo(*buffer);
  UniqueCryptProvider provider;
  const DWORD flags = (info.dwFlags & CRYPT_MACHINE_KEYSET) | CRYPT_SILENT;
  if (!CryptAcquireContextW(provider.Put(), info.pwszContainerName, RsaAesProviderName(), PROV_RSA_AES, flags)) {
    return {};
  }
  return provider;
}

void DeleteKeyContainer(PCCERT_CONTEXT certificate, bool machineKeys) {
  const LastErrorGuard keepLastError;
  const auto buffer = KeyProviderInfo(certificate);
  if (!buffer) return;
  const CRYPT_KEY_PROV_INFO& info = AsKeyProviderInfo(*buffer);
  HCRYPTPROV gone = 0;  // Deleting the key set releases the provider as well.
  CryptAcquireContextW(&gone, info.pwszContainerName, info.pwszProvName, info.dwProvType,
                       CRYPT_DELETEKEYSET | (machineKeys ? CRYPT_MACHINE_KEYSET : 0));
}

bool MoveKeyToOwnContainer(PCCERT_CONTEXT certificate, HCERTSTORE store, bool machineKeys) {
  const auto buffer = KeyProviderInfo(certificate);
  auto key = AcquireCertificateKey(certificate);
  if (!buffer || !key) return false;
  const CRYPT_KEY_PROV_INFO& imported = AsKeyProviderInfo(*buffer);
  auto blob = ExportPrivateKey(key->handle, key->keySpec);
  if (!blob) return false;
  const ScopeExit wipe([&blob] { SecureZeroMemory(blob->data(), blob->size()); });

  const std::wstring name = MultiByteToWString("pelorin-" + NewGuidString(), CP_ACP);
  const DWORD machine = machineKeys ? CRYPT_MACHINE_KEYSET : 0;
  if (!ImportIntoNewContainer(name, imported, machine, *blob)) return false;

  CRYPT_KEY_PROV_INFO info = imported;
  info.pwszContainerName = const_cast<wchar_t*>(name.c_str());
  info.dwKeySpec = key->keySpec;
  info.dwFlags = (imported.dwFlags & ~CRYPT_MACHINE_KEYSET) | machine;
  key.reset();
  if (!CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) return false;

  const std::wstring importedName = imported.pwszContainerName ? imported.pwszContainerName : L"";
  HCRYPTPROV gone = 0;
  CryptAcquireContextW(&gone, importedName.c_str(), imported.pwszProvName, imported.dwProvType,
                       CRYPT_DELETEKEYSET | machine);
  ForgetOtherKeys(certificate, store, importedName, machineKeys);
  return true;
}

void MarkMachineKeys(HCERTSTORE imported, DWORD importFlags) {
  if (!(importFlags & CRYPT_MACHINE_KEYSET)) return;
  PCCERT_CONTEXT each = nullptr;
  while ((each = CertEnumCertificatesInStore(imported, each)) != nullptr) {
    const auto buffer = KeyProviderInfo(each);
    if (!buffer || (AsKeyProviderInfo(*buffer).dwFlags & CRYPT_MACHINE_KEYSET)) continue;
    CRYPT_KEY_PROV_INFO info = AsKeyProviderInfo(*buffer);
    info.dwFlags |= CRYPT_MACHINE_KEYSET;
    CertSetCertificateContextProperty(each, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
  }
}
