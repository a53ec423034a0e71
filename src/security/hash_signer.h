// One digest, and with an RSA private key one PKCS #1 v1.5 signature of it (RFC 8017, section 8.2), over CryptoAPI.
// The key comes from a PFX file, a system store, a certificate context or an RSA key text. An object serves one
// computation: Init, HashData as often as needed, then GetHashValue or SignHash and GetSignature.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "security/certificate_key.h"
#include "security/crypt_handles.h"

// Where an algorithm is asked for, 0 and CALG_SHA1 mean SHA-1 and every other value SHA-256.
class CHashSigner {
 public:
  CHashSigner() = default;
  CHashSigner(const CHashSigner&) = delete;
  CHashSigner& operator=(const CHashSigner&) = delete;
  ~CHashSigner() { Reset(); }

  bool InitHash(ALG_ID algorithm);
  // Signs with the held certificate's private key.
  bool InitFromCertificate(ALG_ID algorithm);
  // A PEM or base64 DER RSA private key (see LoadRsaKey).
  bool InitFromRsaKey(std::string_view keyText, ALG_ID algorithm);

  bool HashData(std::string_view bytes);
  // The digest (20 or 32 bytes). The hash and its provider are then gone, and only an Init can follow.
  std::optional<std::string> GetHashValue();

  bool SignHash();
  // Most significant byte first, as PKCS #1 and JSON Web Signatures want it; empty before SignHash succeeded.
  const std::string& GetSignature() const { return signature_; }

  // Takes over one reference of the context. Its key stays where it is.
  bool SetCertificate(PCCERT_CONTEXT certificate);
  // Holds the file's certificate that has its private key. Where the platform can, the key goes into CNG without
  // being stored; else the key container or CNG key that the import creates is deleted with the certificate.
  bool LoadPfxFile(std::wstring_view path, std::wstring_view password, DWORD importFlags);
  // Holds the first certificate of a system store whose subject contains the text (any case); it must have a key.
  bool FindCertificate(std::wstring_view subject, DWORD storeLocation, std::wstring_view storeName);
  void FreeCertificate();
  PCCERT_CONTEXT GetCertificate() const { return certificate_.Get(); }

  // The DER SubjectPublicKeyInfo of the held certificate.
  bool EncodePublicKeyInfo();
  const std::string& GetPublicKeyInfo() const { return publicKeyInfo_; }

  // The system's code for the last failure, or one of ERROR_INVALID_PARAMETER (no certificate),
  // CRYPT_E_UNEXPECTED_MSG_TYPE (the key text holds no RSA private key) and CRYPT_E_NOT_FOUND (no certificate with a
  // private key).
  DWORD GetLastError() const { return lastError_; }

  void Reset();

 private:
  bool Fail(DWORD code);
  bool FailWithSystemError() { return Fail(::GetLastError()); }
  bool CreateHash(ALG_ID algorithm);
  bool TakeCertificateKey(ALG_ID algorithm);
  bool SignHashWithCngKey();

  DWORD lastError_ = 0;
  DWORD keySpec_ = AT_SIGNATURE;
  bool imported_ = false;
  DWORD pfxImportFlags_ = 0;
  std::string signature_;
  std::string publicKeyInfo_;
  UniqueCertificate certificate_;
  UniqueCertStore store_;
  UniqueCryptProvider ownProvider_;
  HCRYPTPROV provider_ = 0;  // The one in ownProvider_, or one that the system caches for a certificate.
  UniqueCryptHash hash_;
  std::optional<CngCertificateKey> cngKey_;  // Signs instead of the hash's provider where CNG holds the key.
};
