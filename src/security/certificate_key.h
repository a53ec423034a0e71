// The private key that a certificate names through its key-provider property, and the providers of the system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "security/crypt_handles.h"

// An RSA provider as a verify context, that is without a key container of its own: `CRYPT_VERIFYCONTEXT` alone first,
// then with `CRYPT_NEWKEYSET`. NULL `name` means the default provider of the type.
UniqueCryptProvider AcquireVerifyContext(const wchar_t* name, DWORD type);

// The provider that holds imported keys and signs SHA-2 digests: the RSA and AES provider, whose name had a
// "(Prototype)" suffix before Windows Server 2003 SP2.
const wchar_t* RsaAesProviderName();
UniqueCryptProvider AcquireRsaAesProvider();

struct CertificateKey {
  UniqueCryptProvider provider;  // Empty when the provider belongs to the system's cache.
  HCRYPTPROV handle = 0;
  DWORD keySpec = AT_KEYEXCHANGE;
};

// The certificate's private key from its key-provider property; nothing when it has none or the key does not match
// the certificate's public key. The key spec is the one under which the container really holds the key: a PFX import
// may report another.
std::optional<CertificateKey> AcquireCertificateKey(PCCERT_CONTEXT certificate);

// The certificate's private key where CNG holds it: a key storage provider's key (a software, TPM or smart-card key),
// or the key handle that a PFX import without persisting leaves on the certificate. With `evenCryptoApiKey`, a key of
// a CryptoAPI container is opened through CNG as well where the platform can. Nothing when the key does not match
// the certificate's public key.
struct CngCertificateKey {
  UniqueNcryptKey owned;  // Empty when the certificate keeps the handle.
  NCRYPT_KEY_HANDLE handle = 0;
};
std::optional<CngCertificateKey> AcquireCertificateCngKey(PCCERT_CONTEXT certificate, bool evenCryptoApiKey);

// Whether the certificate names a private key: a key-provider property, or the CNG key handle of an import that
// did not persist it. The key itself is not opened.
bool NamesPrivateKey(PCCERT_CONTEXT certificate);

// Whether the certificate's private key opens, through CryptoAPI or through CNG.
bool HasPrivateKey(PCCERT_CONTEXT certificate);

// A PKCS #1 v1.5 or RSASSA-PSS (salt as long as the digest) signature of the digest by an NCrypt key, most
// significant byte first. The key stays in its provider. `hashName` is a CNG hash name. Nothing, with the reason in
// the thread's last error, on failure.
std::optional<std::string> SignDigestWithCngKey(NCRYPT_KEY_HANDLE key, const wchar_t* hashName, std::string_view digest,
                                                bool pss);

// A PFX import whose keys go to a CNG provider without being stored anywhere, and the certificate of the file whose
// key the import holds. Nothing where the platform cannot import so, or the file has no such key.
struct TransientPfxImport {
  UniqueCertStore store;
  UniqueCertificate certificate;
};
std::optional<TransientPfxImport> ImportPfxWithoutPersisting(const CRYPT_DATA_BLOB& pfx, const wchar_t* password);

// Opens the certificate's key container in the RSA and AES provider, where its key can sign SHA-2 digests too.
UniqueCryptProvider OpenKeyContainerInRsaAesProvider(PCCERT_CONTEXT certificate);

// Some platforms leave CRYPT_MACHINE_KEYSET out of the key properties of a PFX import into the machine's key sets,
// so that the key cannot be found through them. Puts it in where the import was asked for machine keys.
void MarkMachineKeys(HCERTSTORE imported, DWORD importFlags);

// Moves the key of a certificate that a PFX import has just made into a container of its own, with a new unique
// name, and deletes the container of the import. Some platforms give every import the same container, so that one
// import would replace the key of another, and deleting it would take the other's key along. The key property is
// removed from the store's other certificates, which may all name that container. False leaves everything as it was.
bool MoveKeyToOwnContainer(PCCERT_CONTEXT certificate, HCERTSTORE store, bool machineKeys);

// Deletes the key container that the certificate's key-provider property names, or the key of a key storage provider
// that it names; `machineKeys` adds `CRYPT_MACHINE_KEYSET`.
void DeleteKeyContainer(PCCERT_CONTEXT certificate, bool machineKeys);

// The property, whose texts point into the returned buffer.
std::optional<std::string> KeyProviderInfo(PCCERT_CONTEXT certificate);
inline const CRYPT_KEY_PROV_INFO& AsKeyProviderInfo(const std::string& buffer) {
  return *reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
}
