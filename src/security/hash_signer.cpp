#include "security/hash_signer.h"

#include <algorithm>

#include "foundation/bytes.h"
#include "foundation/file_handle.h"
#include "security/certificate_key.h"
#include "security/rsa_key.h"

namespace {

constexpr DWORD kMaxDigestSize = 64;

ALG_ID HashAlgorithm(ALG_ID asked) { return asked == 0 || asked == CALG_SHA1 ? CALG_SHA1 : CALG_SHA_256; }

DWORD OtherKeySpec(DWORD keySpec) { return keySpec == AT_SIGNATURE ? AT_KEYEXCHANGE : AT_SIGNATURE; }

}  // namespace

bool CHashSigner::Fail(DWORD code) {
  lastError_ = code;
  return false;
}

bool CHashSigner::CreateHash(ALG_ID algorithm) {
  hash_.Reset();
  if (!CryptCreateHash(provider_, HashAlgorithm(algorithm), 0, 0, hash_.Put())) return FailWithSystemError();
  return true;
}

bool CHashSigner::InitHash(ALG_ID algorithm) {
  hash_.Reset();
  cngKey_.reset();
  ownProvider_ = HashAlgorithm(algorithm) == CALG_SHA_256 ? AcquireVerifyContext(MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES)
                                                          : AcquireVerifyContext(nullptr, PROV_RSA_FULL);
  provider_ = ownProvider_.Get();
  if (!ownProvider_) return FailWithSystemError();
  return CreateHash(algorithm);
}

bool CHashSigner::InitFromCertificate(ALG_ID algorithm) {
  if (!certificate_) return Fail(ERROR_INVALID_PARAMETER);
  hash_.Reset();
  cngKey_.reset();
  ownProvider_.Reset();
  provider_ = 0;
  return TakeCertificateKey(algorithm) || FailWithSystemError();
}

// The key stays in its container where that can be done: a key from a store or a smart card need not be exportable.
bool CHashSigner::TakeCertificateKey(ALG_ID algorithm) {
  auto key = AcquireCertificateKey(certificate_.Get());
  if (!key) {
    // A key that only CNG opens signs there; the digest is made apart. Without one, CryptoAPI's reason stands.
    const DWORD cryptoApiError = ::GetLastError();
    auto cngKey = AcquireCertificateCngKey(certificate_.Get(), false);
    if (!cngKey) {
      ::SetLastError(cryptoApiError);
      return false;
    }
    if (!InitHash(algorithm)) return false;
    cngKey_ = std::move(cngKey);
    return true;
  }
  keySpec_ = key->keySpec;
  ownProvider_ = std::move(key->provider);
  provider_ = key->handle;
  if (CreateHash(algorithm)) return true;
  if (HashAlgorithm(algorithm) != CALG_SHA_256) return false;

  // A provider without SHA-256: the same container, opened in the provider that has it.
  if (UniqueCryptProvider shared = OpenKeyContainerInRsaAesProvider(certificate_.Get())) {
    UniqueCryptKey probe;
    if (CryptGetUserKey(shared.Get(), keySpec_, probe.Put())) {
      ownProvider_ = std::move(shared);
      provider_ = ownProvider_.Get();
      return CreateHash(algorithm);
    }
  }

  // Else a copy of the key in that provider, which it can only be where the key may be exported.
  UniqueCryptKey userKey;
  if (!CryptGetUserKey(provider_, keySpec_, userKey.Put())) return false;
  DWORD size = 0;
  if (!CryptExportKey(userKey.Get(), 0, PRIVATEKEYBLOB, 0, nullptr, &size)) return false;
  std::string blob(size + 1, '\0');
  const ScopeExit wipe([&blob] { SecureZeroMemory(blob.data(), blob.size()); });
  if (!CryptExportKey(userKey.Get(), 0, PRIVATEKEYBLOB, 0, AsWritableBytes(blob), &size)) return false;
  UniqueCryptProvider importer = AcquireRsaAesProvider();
  if (!importer) return false;
  UniqueCryptKey imported;
  if (!CryptImportKey(importer.Get(), AsBytes(blob), size, 0, 0, imported.Put())) return false;
  ownProvider_ = std::move(importer);
  provider_ = ownProvider_.Get();
  return CreateHash(algorithm);
}

bool CHashSigner::InitFromRsaKey(std::string_view keyText, ALG_ID algorithm) {
  hash_.Reset();
  cngKey_.reset();
  ownProvider_ = AcquireRsaAesProvider();
  provider_ = ownProvider_.Get();
  if (!ownProvider_) return FailWithSystemError();

  const auto key = LoadRsaKey(keyText);
  if (!key || !key->isPrivate) return Fail(static_cast<DWORD>(CRYPT_E_UNEXPECTED_MSG_TYPE));
  std::string blob = BuildRsaPrivateKeyBlob(*key);
  const ScopeExit wipe([&blob] { SecureZeroMemory(blob.data(), blob.size()); });
  UniqueCryptKey imported;
  if (!CryptImportKey(provider_, AsBytes(blob), static_cast<DWORD>(blob.size()), 0, CRYPT_EXPORTABLE, imported.Put())) {
    return FailWithSystemError();
  }
  keySpec_ = AT_SIGNATURE;
  return CreateHash(algorithm);
}

bool CHashSigner::HashData(std::string_view bytes) {
  if (!hash_) return Fail(static_cast<DWORD>(NTE_BAD_HASH));
  if (bytes.empty()) return true;
  // Large inputs go in pieces, since the length is 32 bits wide.
  constexpr size_t kPiece = 1u << 30;
  for (size_t offset = 0; offset < bytes.size(); offset += kPiece) {
    const std::string_view piece = bytes.substr(offset, kPiece);
    if (!CryptHashData(hash_.Get(), AsBytes(piece), static_cast<DWORD>(piece.size()), 0)) return FailWithSystemError();
  }
  return true;
}

std::optional<std::string> CHashSigner::GetHashValue() {
  if (!hash_) {
    Fail(static_cast<DWORD>(NTE_BAD_HASH));
    return std::nullopt;
  }
  std::string digest(kMaxDigestSize, '\0');
  DWORD size = kMaxDigestSize;
  const bool got = CryptGetHashParam(hash_.Get(), HP_HASHVAL, AsWritableBytes(digest), &size, 0);
  if (!got) FailWithSystemError();
  hash_.Reset();
  cngKey_.reset();
  ownProvider_.Reset();
  provider_ = 0;
  if (!got) return std::nullopt;
  digest.resize(size);
  return digest;
}

bool CHashSigner::SignHash() {
  signature_.clear();
  if (!hash_) return Fail(static_cast<DWORD>(NTE_BAD_HASH));
  if (cngKey_) return SignHashWithCngKey();
  // A key imported from a PRIVATEKEYBLOB is an exchange key, and a certificate may name either kind.
  DWORD size = 0;
  if (!CryptSignHashW(hash_.Get(), keySpec_, nullptr, 0, nullptr, &size)) {
    keySpec_ = OtherKeySpec(keySpec_);
    if (!CryptSignHashW(hash_.Get(), keySpec_, nullptr, 0, nullptr, &size)) return FailWithSystemError();
  }
  std::string signature(size + 1, '\0');
  if (!CryptSignHashW(hash_.Get(), keySpec_, nullptr, 0, AsWritableBytes(signature), &size)) {
    return FailWithSystemError();
  }
  signature.resize(size);
  std::reverse(signature.begin(), signature.end());  // CryptoAPI writes it least significant byte first.
  signature_ = std::move(signature);
  return true;
}

bool CHashSigner::SignHashWithCngKey() {
  ALG_ID algorithm = 0;
  DWORD size = sizeof algorithm;
  if (!CryptGetHashParam(hash_.Get(), HP_ALGID, reinterpret_cast<BYTE*>(&algorithm), &size, 0)) {
    return FailWithSystemError();
  }
  std::string digest(kMaxDigestSize, '\0');
  size = kMaxDigestSize;
  if (!CryptGetHashParam(hash_.Get(), HP_HASHVAL, AsWritableBytes(digest), &size, 0)) return FailWithSystemError();
  digest.resize(size);
  const wchar_t* const hashName = algorithm == CALG_SHA1 ? BCRYPT_SHA1_ALGORITHM : BCRYPT_SHA256_ALGORITHM;
  auto signature = SignDigestWithCngKey(cngKey_->handle, hashName, digest, false);
  if (!signature) return FailWithSystemError();
  signature_ = std::move(*signature);
  return true;
}

bool CHashSigner::SetCertificate(PCCERT_CONTEXT certificate) {
  FreeCertificate();
  certificate_.Reset(certificate);
  return true;
}

bool CHashSigner::LoadPfxFile(std::wstring_view path, std::wstring_view password, DWORD importFlags) {
  pfxImportFlags_ = importFlags;
  FreeCertificate();
  const auto content = ReadWholeFile(std::wstring(path));
  if (!content) return FailWithSystemError();
  if (!std::in_range<DWORD>(content->size())) return Fail(ERROR_FILE_TOO_LARGE);

  CRYPT_DATA_BLOB pfx{static_cast<DWORD>(content->size()), const_cast<BYTE*>(AsBytes(*content))};
  const std::wstring passwordText(password);
  // The key is wanted for this object's life alone, so it is not stored where the platform can do without.
  if (auto transient = ImportPfxWithoutPersisting(pfx, passwordText.c_str())) {
    store_ = std::move(transient->store);
    certificate_ = std::move(transient->certificate);
    return EncodePublicKeyInfo();
  }
  store_.Reset(PFXImportCertStore(&pfx, passwordText.c_str(), importFlags | CRYPT_EXPORTABLE));
  // A file protected by an empty password opens with either an empty or no password, depending on who made it.
  if (!store_ && password.empty()) store_.Reset(PFXImportCertStore(&pfx, nullptr, importFlags | CRYPT_EXPORTABLE));
  if (!store_) {
    // Some platforms fail a file without any key and give no reason.
    const DWORD error = ::GetLastError();
    return Fail(error != 0 ? error : static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  }

  MarkMachineKeys(store_.Get(), importFlags);
  // The key property may be set on every certificate of the file, so the one that holds the key is the one whose
  // public key matches it.
  PCCERT_CONTEXT walk = nullptr;
  while ((walk = CertEnumCertificatesInStore(store_.Get(), walk)) != nullptr) {
    if (HasPrivateKey(walk)) {
      certificate_.Reset(CertDuplicateCertificateContext(walk));
      CertFreeCertificateContext(walk);
      break;
    }
  }
  if (!certificate_) {
    // Containers were made for the keys of the file all the same.
    PCCERT_CONTEXT each = nullptr;
    while ((each = CertEnumCertificatesInStore(store_.Get(), each)) != nullptr) {
      DeleteKeyContainer(each, pfxImportFlags_ == CRYPT_MACHINE_KEYSET);
    }
    store_.Reset();
    return Fail(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  }
  imported_ = true;
  MoveKeyToOwnContainer(certificate_.Get(), store_.Get(), pfxImportFlags_ == CRYPT_MACHINE_KEYSET);
  return EncodePublicKeyInfo();
}

bool CHashSigner::FindCertificate(std::wstring_view subject, DWORD storeLocation, std::wstring_view storeName) {
  FreeCertificate();
  const std::wstring name(storeName);
  const std::wstring text(subject);
  store_.Reset(
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, storeLocation | CERT_STORE_OPEN_EXISTING_FLAG, name.c_str()));
  if (!store_) return FailWithSystemError();
  certificate_.Reset(CertFindCertificateInStore(store_.Get(), kCertificateEncodings, 0, CERT_FIND_SUBJECT_STR_W,
                                                text.c_str(), nullptr));
  if (!certificate_ || !KeyProviderInfo(certificate_.Get())) {
    FreeCertificate();
    return Fail(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  }
  return EncodePublicKeyInfo();
}

void CHashSigner::FreeCertificate() {
  cngKey_.reset();  // It may be the handle that the certificate keeps.
  if (certificate_ && imported_) {
    // Nothing may use the container any more once it is gone.
    hash_.Reset();
    ownProvider_.Reset();
    provider_ = 0;
    DeleteKeyContainer(certificate_.Get(), pfxImportFlags_ == CRYPT_MACHINE_KEYSET);
  }
  certificate_.Reset();
  store_.Reset();
  imported_ = false;
}

bool CHashSigner::EncodePublicKeyInfo() {
  publicKeyInfo_.clear();
  if (!certificate_) return Fail(ERROR_INVALID_PARAMETER);
  CERT_PUBLIC_KEY_INFO* const info = &certificate_.Get()->pCertInfo->SubjectPublicKeyInfo;
  DWORD size = 0;
  if (!CryptEncodeObject(kCertificateEncodings, X509_PUBLIC_KEY_INFO, info, nullptr, &size))
    return FailWithSystemError();
  std::string encoded(size, '\0');
  if (!CryptEncodeObject(kCertificateEncodings, X509_PUBLIC_KEY_INFO, info, AsWritableBytes(encoded), &size)) {
    return FailWithSystemError();
  }
  encoded.resize(size);
  publicKeyInfo_ = std::move(encoded);
  return true;
}

void CHashSigner::Reset() {
  hash_.Reset();
  FreeCertificate();
  ownProvider_.Reset();
  provider_ = 0;
  signature_.clear();
  publicKeyInfo_.clear();
}
