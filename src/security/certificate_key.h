// The private key that a certificate names through its key-provider property, and the providers of the system.
#pragma once

#include <optional>
#include <string>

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

// Deletes the key container that the certificate's key-provider property names; `machineKeys` adds
// `CRYPT_MACHINE_KEYSET`.
void DeleteKeyContainer(PCCERT_CONTEXT certificate, bool machineKeys);

// The property, whose texts point into the returned buffer.
std::optional<std::string> KeyProviderInfo(PCCERT_CONTEXT certificate);
inline const CRYPT_KEY_PROV_INFO& AsKeyProviderInfo(const std::string& buffer) {
  return *reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
}
