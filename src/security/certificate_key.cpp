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

bool Succeeded(SECURITY_STATUS status) {
  if (status == ERROR_SUCCESS) return true;
  ::SetLastError(static_cast<DWORD>(status));
  return false;
}

// The modulus of a BCRYPT_RSAPUBLIC_BLOB; empty when the blob is not one.
std::string RsaModulus(std::string_view blob) {
  BCRYPT_RSAKEY_BLOB header;
  if (blob.size() < sizeof header) return {};
  memcpy(&header, blob.data(), sizeof header);
  if (header.Magic != BCRYPT_RSAPUBLIC_MAGIC || blob.size() < sizeof header + header.cbPublicExp + header.cbModulus) {
    return {};
  }
  return std::string(blob.substr(sizeof header + header.cbPublicExp, header.cbModulus));
}

std::string CngPublicKeyModulus(NCRYPT_KEY_HANDLE key) {
  DWORD size = 0;
  if (!Succeeded(NCryptExportKey(key, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, nullptr, 0, &size, 0))) return {};
  std::string blob(size, '\0');
  if (!Succeeded(NCryptExportKey(key, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, AsWritableBytes(blob), size, &size, 0))) {
    return {};
  }
  blob.resize(size);
  return RsaModulus(blob);
}

std::string CertificateModulus(PCCERT_CONTEXT certificate) {
  UniqueBcryptKey key;
  if (!CryptImportPublicKeyInfoEx2(X509_ASN_ENCODING, &certificate->pCertInfo->SubjectPublicKeyInfo, 0, nullptr,
                                   key.Put())) {
    return {};
  }
  ULONG size = 0;
  if (!Succeeded(BCryptExportKey(key.Get(), nullptr, BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, &size, 0))) return {};
  std::string blob(size, '\0');
  if (!Succeeded(BCryptExportKey(key.Get(), nullptr, BCRYPT_RSAPUBLIC_BLOB, AsWritableBytes(blob), size, &size, 0))) {
    return {};
  }
  blob.resize(size);
  return RsaModulus(blob);
}

// Deletes the key that a key-provider property of a key storage provider names.
void DeleteCngKey(const CRYPT_KEY_PROV_INFO& info, bool machineKeys) {
  UniqueNcryptProvider provider;
  UniqueNcryptKey key;
  if (!info.pwszContainerName || !Succeeded(NCryptOpenStorageProvider(provider.Put(), info.pwszProvName, 0))
      || !Succeeded(NCryptOpenKey(provider.Get(), key.Put(), info.pwszContainerName, 0,
                                  (machineKeys ? NCRYPT_MACHINE_KEY_FLAG : 0) | NCRYPT_SILENT_FLAG))) {
    return;
  }
  // Deleting the key frees its handle as well.
  if (Succeeded(NCryptDeleteKey(key.Get(), NCRYPT_SILENT_FLAG))) static_cast<void>(key.Release());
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

std::optional<CngCertificateKey> AcquireCertificateCngKey(PCCERT_CONTEXT certificate, bool evenCryptoApiKey) {
  if (!certificate) return std::nullopt;
  const DWORD choice = evenCryptoApiKey ? CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG : CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG;
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
  DWORD spec = 0;
  BOOL callerFrees = FALSE;
  if (!CryptAcquireCertificatePrivateKey(certificate,
                                         choice | CRYPT_ACQUIRE_USE_PROV_INFO_FLAG | CRYPT_ACQUIRE_SILENT_FLAG, nullptr,
                                         &handle, &spec, &callerFrees)) {
    return std::nullopt;
  }
  if (spec != CERT_NCRYPT_KEY_SPEC) {
    // A CryptoAPI provider that the platform would not open through CNG.
    if (callerFrees) CryptReleaseContext(handle, 0);
    ::SetLastError(static_cast<DWORD>(NTE_BAD_KEYSET));
    return std::nullopt;
  }
  CngCertificateKey key;
  if (callerFrees) key.owned.Reset(handle);
  key.handle = handle;
  const std::string held = CngPublicKeyModulus(key.handle);
  if (held.empty() || held != CertificateModulus(certificate)) {
    ::SetLastError(static_cast<DWORD>(NTE_BAD_KEYSET));
    return std::nullopt;
  }
  return key;
}

bool NamesPrivateKey(PCCERT_CONTEXT certificate) {
  DWORD size = 0;
  return KeyProviderInfo(certificate).has_value()
         || (certificate
             && CertGetCertificateContextProperty(certificate, CERT_NCRYPT_KEY_HANDLE_PROP_ID, nullptr, &size));
}

bool HasPrivateKey(PCCERT_CONTEXT certificate) {
  return AcquireCertificateKey(certificate).has_value() || AcquireCertificateCngKey(certificate, false).has_value();
}

std::optional<std::string> SignDigestWithCngKey(NCRYPT_KEY_HANDLE key, const wchar_t* hashName, std::string_view digest,
                                                bool pss) {
  BCRYPT_PKCS1_PADDING_INFO pkcs1{hashName};
  BCRYPT_PSS_PADDING_INFO pssPadding{hashName, static_cast<ULONG>(digest.size())};
  void* const padding = pss ? static_cast<void*>(&pssPadding) : static_cast<void*>(&pkcs1);
  const DWORD flags = pss ? BCRYPT_PAD_PSS : BCRYPT_PAD_PKCS1;
  std::string input(digest);
  DWORD length = 0;
  if (!Succeeded(NCryptSignHash(key, padding, AsWritableBytes(input), static_cast<DWORD>(input.size()), nullptr, 0,
                                &length, flags))) {
    return std::nullopt;
  }
  std::string signature(length, '\0');
  if (!Succeeded(NCryptSignHash(key, padding, AsWritableBytes(input), static_cast<DWORD>(input.size()),
                                AsWritableBytes(signature), length, &length, flags))) {
    return std::nullopt;
  }
  signature.resize(length);
  return signature;
}

std::optional<TransientPfxImport> ImportPfxWithoutPersisting(const CRYPT_DATA_BLOB& pfx, const wchar_t* password) {
  // Without CRYPT_EXPORTABLE: nothing here exports a CNG key.
  constexpr DWORD kFlags = PKCS12_NO_PERSIST_KEY | PKCS12_ALWAYS_CNG_KSP;
  CRYPT_DATA_BLOB blob = pfx;
  TransientPfxImport import;
  import.store.Reset(PFXImportCertStore(&blob, password, kFlags));
  // A file protected by an empty password opens with either an empty or no password, depending on who made it.
  if (!import.store && (!password || !*password)) import.store.Reset(PFXImportCertStore(&blob, nullptr, kFlags));
  if (!import.store) return std::nullopt;
  PCCERT_CONTEXT walk = nullptr;
  while ((walk = CertEnumCertificatesInStore(import.store.Get(), walk)) != nullptr) {
    // A key-provider property names a stored key: not what was asked for.
    if (KeyProviderInfo(walk)) {
      CertFreeCertificateContext(walk);
      return std::nullopt;
    }
    if (!import.certificate && AcquireCertificateCngKey(walk, false)) {
      import.certificate.Reset(CertDuplicateCertificateContext(walk));
    }
  }
  if (!import.certificate) return std::nullopt;
  return import;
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
  if (info.dwProvType == 0) return DeleteCngKey(info, machineKeys);  // A key storage provider has no provider type.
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
