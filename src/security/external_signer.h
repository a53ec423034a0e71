// The outside COM component that makes RSASSA-PSS signatures with explicit parameters, for a signer that asks for them.
// The component is not part of this DLL; docs/external-signer.md describes what it must offer.
#pragma once

#include <array>

#include "idl/platform.h"

// The same layout under each of the interface identifiers below.
struct IExternalCmsSigner : IUnknown {
  // A certificate (a PCCERT_CONTEXT, borrowed for the call) that the signature is to carry besides the signer's.
  virtual HRESULT STDMETHODCALLTYPE AddCertificate(ULONGLONG certificate) = 0;
  // A detached CMS SignedData of the content. `hash` is 0 SHA-1, 1 SHA-256, 2 SHA-384, 3 SHA-512; `saltLength` -1
  // asks for a salt as long as the digest. No array (NULL) means failure, which GetErrorText then explains.
  virtual HRESULT STDMETHODCALLTYPE SignMessage(ULONGLONG certificate, LONG hash, LONG saltLength, SAFEARRAY* content,
                                                SAFEARRAY** signature) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetErrorText(BSTR* text) = 0;
};

struct ExternalSignerClass {
  CLSID clsid;
  IID iid;
};

// Tried in this order: the newest version of the component first.
inline constexpr std::array<ExternalSignerClass, 3> kExternalSignerClasses{{
    {{0x64d43350, 0x827f, 0x41db, {0x87, 0x02, 0xa2, 0x7c, 0x78, 0xcf, 0x00, 0xbb}},
     {0x3d2fe942, 0x78f7, 0x4953, {0xa4, 0x9c, 0x0c, 0x9d, 0x3c, 0xdb, 0xfe, 0xeb}}},
    {{0xaab675f6, 0x3b2c, 0x4c13, {0x82, 0xe3, 0x0f, 0x86, 0x56, 0x37, 0xd9, 0xe2}},
     {0x45a50a66, 0x46a0, 0x4fc7, {0xac, 0xdb, 0x74, 0x62, 0x0f, 0xd8, 0x5d, 0x3f}}},
    {{0x57a5e405, 0x4334, 0x4029, {0xaa, 0xb3, 0x01, 0x4e, 0x6b, 0xa4, 0x6b, 0x4a}},
     {0x46ac5289, 0x068a, 0x4e91, {0x93, 0x59, 0x6e, 0x9d, 0x74, 0xfa, 0x93, 0x84}}},
}};

// The salt length that stands for "as long as the digest".
inline constexpr LONG kSaltAsLongAsDigest = -1;
