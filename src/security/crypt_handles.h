// Owners for the handles of CryptoAPI and CNG.
#pragma once

#include "foundation/handles.h"

#include <wincrypt.h>

#include <bcrypt.h>
#include <ncrypt.h>

namespace CryptHandleClose {
inline void Provider(HCRYPTPROV provider) { CryptReleaseContext(provider, 0); }
inline void Store(HCERTSTORE store) { CertCloseStore(store, 0); }
inline void Message(HCRYPTMSG message) { CryptMsgClose(message); }
inline void Algorithm(BCRYPT_ALG_HANDLE algorithm) { BCryptCloseAlgorithmProvider(algorithm, 0); }
inline void NcryptObject(NCRYPT_HANDLE object) { NCryptFreeObject(object); }
}  // namespace CryptHandleClose

using UniqueCryptProvider = UniqueHandle<HCRYPTPROV, CryptHandleClose::Provider>;
using UniqueCryptHash = UniqueHandle<HCRYPTHASH, CryptDestroyHash>;
using UniqueCryptKey = UniqueHandle<HCRYPTKEY, CryptDestroyKey>;
using UniqueCertificate = UniqueHandle<PCCERT_CONTEXT, CertFreeCertificateContext>;
using UniqueCertStore = UniqueHandle<HCERTSTORE, CryptHandleClose::Store>;
using UniqueCryptMessage = UniqueHandle<HCRYPTMSG, CryptHandleClose::Message>;
using UniqueBcryptAlgorithm = UniqueHandle<BCRYPT_ALG_HANDLE, CryptHandleClose::Algorithm>;
using UniqueBcryptKey = UniqueHandle<BCRYPT_KEY_HANDLE, BCryptDestroyKey>;
using UniqueBcryptHash = UniqueHandle<BCRYPT_HASH_HANDLE, BCryptDestroyHash>;
using UniqueNcryptKey = UniqueHandle<NCRYPT_KEY_HANDLE, CryptHandleClose::NcryptObject>;
using UniqueNcryptProvider = UniqueHandle<NCRYPT_PROV_HANDLE, CryptHandleClose::NcryptObject>;

// The encodings of certificates and CMS messages, in every call that asks for them.
inline constexpr DWORD kCertificateEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
