/*
 * Holds one certificate with its store and the other certificates of its chain, filled from a
 * system or LDAP store, a PFX, a plain certificate or a given handle, and signs content with its
 * key. A load first empties the object through UnloadAll, which also deletes the key container
 * that a persisted import left. Failures are recorded as text in errorText_ for the GetLastError
 * method, while the call itself gives false or an empty value. Signing goes through Sign, which
 * uses CmsWrapper or passes the content to an external COM component.
 */
#include "security/certificate.h"

#include <algorithm>
#include <limits>

#include "com/error.h"
#include "foundation/base64.h"
#include "foundation/bytes.h"
#include "foundation/code_page.h"
#include "foundation/file_handle.h"
#include "foundation/format.h"
#include "foundation/safe_array.h"
#include "foundation/text.h"
#include "foundation/windows_version.h"
#include "security/certificate_key.h"
#include "security/cms_wrapper.h"
#include "security/external_signer.h"

namespace {

// StoreLocation for a store in a directory, whose StoreName is then its LDAP URL.
constexpr LONG kLdapStoreLocation = 16;
// What the date getters give without a certificate.
constexpr DATE kNoDate = 2.0;
// Values of hashEncryption in SignMessageEx. Other numbers take the CmsWrapper path without PSS.
constexpr LONG kHashEncryptionPss = 1;
constexpr LONG kHashEncryptionExternal = 2;
constexpr char kNoSignatureReturned[] = "Failed to access private key of certificate, invalid data returned.";

// The result is in UTC, as no step converts to local time. A failed conversion gives 0, which as a
// DATE is 30 December 1899.
DATE ToDate(const FILETIME& time) {
  SYSTEMTIME system;
  DATE date = 0;
  if (!FileTimeToSystemTime(&time, &system) || !SystemTimeToVariantTime(&system, &date)) return 0;
  return date;
}

std::wstring TextOf(BSTR text) { return std::wstring(BstrView(text)); }

// The first of the component's classes that can be created, run and asked for its interface.
ComPtr<IExternalCmsSigner> FindExternalSigner() {
  // Tried in the order of the table. A failure at any step moves on to the next class, so a broken
  // installation does not hide a working one behind it.
  for (const ExternalSignerClass& candidate : kExternalSignerClasses) {
    ComPtr<IUnknown> object;
    if (FAILED(CoCreateInstance(candidate.clsid, nullptr, CLSCTX_ALL, IID_IUnknown, object.PutVoid()))) continue;
    if (FAILED(OleRun(object.Get()))) continue;
    ComPtr<IExternalCmsSigner> signer;
    if (SUCCEEDED(object->QueryInterface(candidate.iid, signer.PutVoid()))) return signer;
  }
  return {};
}

// The content as the component takes it: a byte array as it is, a BSTR as its bytes (in `converted`), or the array
// that a VARIANT by reference holds. NULL for anything else.
SAFEARRAY* ExternalSignerContent(const VARIANT& content, UniqueSafeArray& converted) {
  // The array returned still belongs to `content` or to `converted`. The caller must not destroy
  // it and must keep both alive while using it.
  if (content.vt == (VT_ARRAY | VT_UI1)) return content.parray;
  if (content.vt == VT_BSTR) {
    return SUCCEEDED(VectorFromBstr(content.bstrVal, converted.Put())) ? converted.Get() : nullptr;
  }
  if (content.vt == (VT_BYREF | VT_VARIANT) && content.pvarVal && V_ISARRAY(content.pvarVal)) {
    // With VT_BYREF the inner VARIANT holds a pointer to the array pointer, one level more than
    // without.
    return V_ISBYREF(content.pvarVal) ? *content.pvarVal->pparray : content.pvarVal->parray;
  }
  return nullptr;
}

// Far above any real certificate; a length beyond it is taken for garbage.
constexpr DWORD kMaxEncodedCertificate = 1 << 24;

// Whether `size` bytes at `address` lie in committed memory that may be read, so that looking at them cannot fault.
bool Readable(const void* address, size_t size) {
  auto at = reinterpret_cast<uintptr_t>(address);
  // Refuses NULL, an empty range and one that wraps past the top of the address space, which shows
  // as a sum smaller than its start.
  if (at == 0 || size == 0 || at + size < at) return false;
  const uintptr_t end = at + size;
  while (at < end) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) != sizeof region) return false;
    constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ
                                | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    // Only committed pages have contents. Guard pages are refused even if their protection permits
    // reading, because the first touch raises an exception.
    if (region.State != MEM_COMMIT || (region.Protect & kReadable) == 0 || (region.Protect & PAGE_GUARD) != 0)
      return false;
    // VirtualQuery describes one run of pages with equal attributes, so the walk goes on at its
    // end. A range from 0x1F00 to 0x2100 over regions that meet at 0x2000 takes two rounds.
    at = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
  }
  return true;
}

bool ReadableBlob(const CRYPT_INTEGER_BLOB& blob) {
  // An empty blob passes whatever its pointer, since nothing will be read through it.
  return blob.cbData == 0 || (blob.cbData <= kMaxEncodedCertificate && Readable(blob.pbData, blob.cbData));
}

// Whether `value` is the address of a certificate context: its fields can be read, and the encoded certificate that
// it carries decodes to the certificate that it describes. A number from anywhere else fails without a fault.
bool IsCertificateContext(ULONGLONG value) {
  // A number wider than an address is no address, whatever its low half would point at.
  if (value > std::numeric_limits<uintptr_t>::max()) return false;
  const auto* context = reinterpret_cast<const CERT_CONTEXT*>(static_cast<uintptr_t>(value));
  // The order of the tests matters: the structure must be readable before its fields are looked
  // at, and the fields before the memory they point to.
  if (value % alignof(CERT_CONTEXT) != 0 || !Readable(context, sizeof *context)) return false;
  if ((context->dwCertEncodingType & X509_ASN_ENCODING) == 0 || context->cbCertEncoded == 0
      || context->cbCertEncoded > kMaxEncodedCertificate || !Readable(context->pbCertEncoded, context->cbCertEncoded)
      || !Readable(context->pCertInfo, sizeof *context->pCertInfo)) {
    return false;
  }
  const CERT_INFO& info = *context->pCertInfo;
  // The comparison below reads the bytes of the serial number and the issuer, so both are checked
  // first.
  if (!ReadableBlob(info.SerialNumber) || !ReadableBlob(info.Issuer)) return false;
  const UniqueCertificate decoded(
      CertCreateCertificateContext(X509_ASN_ENCODING, context->pbCertEncoded, context->cbCertEncoded));
  return decoded && CertCompareCertificate(X509_ASN_ENCODING, decoded.Get()->pCertInfo, context->pCertInfo);
}

}  // namespace

STDMETHODIMP CCertificate::InterfaceSupportsErrorInfo(REFIID iid) { return iid == IID_ICertificate ? S_OK : S_FALSE; }

// Gives false every time, so that a failing path can record its reason and return in one
// statement.
bool CCertificate::Fail(DWORD code, std::string_view tag) {
  errorText_ = FormatNativeError(code, tag);
  return false;
}

// Must come before any call that could change the thread's last error. The `::` is needed because
// the class has a GetLastError method of its own, which hides the Windows function.
bool CCertificate::FailWithSystemError(std::string_view tag) { return Fail(::GetLastError(), tag); }

void CCertificate::UnloadAll() {
  chain_.clear();
  // The container is found through the certificate, so this must precede the Reset. Only a
  // persisted PFX import sets imported_; keys that belong to a system store are left alone.
  if (certificate_ && imported_) DeleteKeyContainer(certificate_.Get(), keyLocation_ == CRYPT_MACHINE_KEYSET);
  certificate_.Reset();
  imported_ = false;
  store_.Reset();
}

STDMETHODIMP CCertificate::Unload() {
  return Guard([this] { UnloadAll(); });
}

bool CCertificate::OpenStore(BSTR findKey, LONG storeLocation, BSTR storeName) {
  // Both arguments are checked before UnloadAll, so a NULL leaves the held certificate in place.
  // After that the object is emptied, even if the store then fails to open.
  if (!findKey) return Fail(ERROR_INVALID_PARAMETER, "[FindKey]");
  if (!storeName) return Fail(ERROR_INVALID_PARAMETER, "[StoreName]");
  UnloadAll();
  const std::wstring name = TextOf(storeName);
  const bool ldap = storeLocation == kLdapStoreLocation;
  const LPCSTR provider = ldap ? CERT_STORE_PROV_LDAP_W : CERT_STORE_PROV_SYSTEM_W;
  // Except for LDAP, storeLocation goes into the flags unchanged, as a CERT_SYSTEM_STORE_ value.
  // The open-existing flag makes a misspelt store name fail instead of creating a new store.
  const DWORD flags = (ldap ? 0 : static_cast<DWORD>(storeLocation)) | CERT_STORE_OPEN_EXISTING_FLAG;
  store_.Reset(CertOpenStore(provider, 0, 0, flags, name.c_str()));
  // The first attempt asks for write access, which an ordinary user may lack for a machine store.
  // Reading is enough to find a certificate.
  if (!store_ && ::GetLastError() == ERROR_ACCESS_DENIED) {
    store_.Reset(CertOpenStore(provider, 0, 0, flags | CERT_STORE_READONLY_FLAG, name.c_str()));
  }
  return store_ || FailWithSystemError();
}

STDMETHODIMP CCertificate::FindSubject(BSTR findKey, LONG storeLocation, BSTR storeName, VARIANT_BOOL* result) {
  return Return(result, [&] {
    if (!OpenStore(findKey, storeLocation, storeName)) return false;
    const std::wstring key = TextOf(findKey);
    // Matches `key` as a part of the subject, without regard to case, and takes the first hit.
    certificate_.Reset(CertFindCertificateInStore(store_.Get(), kCertificateEncodings, 0, CERT_FIND_SUBJECT_STR_W,
                                                  key.c_str(), nullptr));
    if (certificate_) return true;
    // Recorded before UnloadAll, whose calls may replace the last error.
    FailWithSystemError();
    UnloadAll();
    return false;
  });
}

STDMETHODIMP CCertificate::FindCertificates(BSTR findKey, LONG storeLocation, BSTR storeName,
                                            ICertificateCollection** result) {
  return Return(result, [&]() -> ComPtr<ICertificateCollection> {
    ComPtr<ICertificateCollection> collection;
    // Created before OpenStore empties the object, so if this throws, the held certificate stays.
    ThrowIfFailed(CoCreateInstance(CLSID_CertificateCollection, nullptr, CLSCTX_ALL, IID_PPV_ARGS(collection.Put())));
    if (!OpenStore(findKey, storeLocation, storeName)) return {};

    struct Found {
      ComPtr<ICertificate> object;
      DATE notBefore;
    };
    std::vector<Found> found;
    const std::wstring key = TextOf(findKey);
    PCCERT_CONTEXT match = nullptr;
    // Passing the previous match back makes the function free it and search on behind it. That is
    // why the loop releases nothing and duplicates a match that it wants to keep.
    while ((match = CertFindCertificateInStore(store_.Get(), kCertificateEncodings, 0, CERT_FIND_SUBJECT_STR_W,
                                               key.c_str(), match))
           != nullptr) {
      ComPtr<ICertificate> item;
      ThrowIfFailed(CoCreateInstance(CLSID_Certificate, nullptr, CLSCTX_ALL, IID_PPV_ARGS(item.Put())));
      // The handle must be set before the store: put_Handle unloads the object and would drop a
      // store set earlier. Both setters take over a reference, hence the duplicates.
      item->put_Handle(reinterpret_cast<ULONGLONG>(CertDuplicateCertificateContext(match)));
      item->put_Store(reinterpret_cast<ULONGLONG>(CertDuplicateStore(store_.Get())));
      found.push_back({item, ToDate(match->pCertInfo->NotBefore)});
    }
    if (found.empty()) {
      // The reason is read before the store is closed, which could change it.
      FailWithSystemError("[FindCertificates]");
      store_.Reset();
      return {};
    }
    // The objects found hold store references of their own. This object is left with neither store
    // nor certificate.
    store_.Reset();
    // Newest first; equal dates keep their order.
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.notBefore > b.notBefore; });
    for (const Found& each : found)
      ThrowIfFailed(collection->Add(each.object.Get()));
    return collection;
  });
}

bool CCertificate::ImportPfx(const std::string& pfx, BSTR password, LONG keyLocation) {
  // Replaces the location of the previous import. Callers must have run UnloadAll before, because
  // it needs the old value to delete the old key container.
  keyLocation_ = static_cast<DWORD>(keyLocation);
  if (!std::in_range<DWORD>(pfx.size())) return Fail(ERROR_FILE_TOO_LARGE);
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), const_cast<BYTE*>(AsBytes(pfx))};
  const std::wstring passwordText = TextOf(password);
  // The key is wanted for this object's life alone, so it is not stored where the platform can do without.
  if (auto transient = ImportPfxWithoutPersisting(blob, passwordText.c_str())) {
    // imported_ stays false on this path, so UnloadAll looks for no key container to delete.
    store_ = std::move(transient->store);
    certificate_ = std::move(transient->certificate);
    std::vector<UniqueCertificate> others;
    PCCERT_CONTEXT each = nullptr;
    while ((each = CertEnumCertificatesInStore(store_.Get(), each)) != nullptr) {
      // Compares issuer and serial number, to keep the signer itself out of chain_. The
      // enumeration frees each context as it moves on, so those kept are duplicated.
      if (!CertCompareCertificate(X509_ASN_ENCODING, each->pCertInfo, certificate_.Get()->pCertInfo)) {
        others.emplace_back(CertDuplicateCertificateContext(each));
      }
    }
    chain_ = std::move(others);
    return true;
  }
  const DWORD flags = keyLocation_ | CRYPT_EXPORTABLE;
  store_.Reset(PFXImportCertStore(&blob, passwordText.c_str(), flags));
  // A file protected by an empty password opens with either an empty or no password, depending on who made it.
  if (!store_ && passwordText.empty()) store_.Reset(PFXImportCertStore(&blob, nullptr, flags));
  if (!store_) {
    // Some platforms refuse a file without any key and give no reason.
    const DWORD error = ::GetLastError();
    if (error == 0) return Fail(static_cast<DWORD>(CRYPT_E_NOT_FOUND), "[CertFindCertificateInStore]");
    return Fail(error);
  }

  MarkMachineKeys(store_.Get(), keyLocation_);
  // The key property may be set on every certificate of the file, so the signer is the one whose public key
  // matches the key.
  std::vector<UniqueCertificate> others;
  PCCERT_CONTEXT walk = nullptr;
  while ((walk = CertEnumCertificatesInStore(store_.Get(), walk)) != nullptr) {
    // The first certificate that passes becomes the signer; the remaining ones go to the chain,
    // even if they have a key too.
    if (!certificate_ && HasPrivateKey(walk)) {
      certificate_.Reset(CertDuplicateCertificateContext(walk));
    } else {
      others.emplace_back(CertDuplicateCertificateContext(walk));
    }
  }
  if (!certificate_) {
    // UnloadAll deletes a container only through certificate_, which is empty here. So the
    // containers are deleted one by one, for all certificates of the file.
    for (const UniqueCertificate& other : others)
      DeleteKeyContainer(other.Get(), keyLocation_ == CRYPT_MACHINE_KEYSET);
    UnloadAll();
    return Fail(static_cast<DWORD>(CRYPT_E_NOT_FOUND), "[CertFindCertificateInStore]");
  }
  // Set before the key is moved, so that if the move throws, UnloadAll still deletes the
  // container.
  imported_ = true;
  MoveKeyToOwnContainer(certificate_.Get(), store_.Get(), keyLocation_ == CRYPT_MACHINE_KEYSET);
  chain_ = std::move(others);
  return true;
}

STDMETHODIMP CCertificate::LoadPFX(VARIANT content, BSTR password, LONG keyLocation, VARIANT_BOOL* result) {
  return Return(result, [&] {
    // Comes first because ImportPfx overwrites keyLocation_. It also means that a load that fails,
    // even for a bad argument, leaves the object empty.
    UnloadAll();
    const auto bytes = SafeArrayToBytes(content);
    if (!bytes) return Fail(ERROR_INVALID_PARAMETER, "[PFXContent]");
    return ImportPfx(*bytes, password, keyLocation);
  });
}

STDMETHODIMP CCertificate::LoadPFXFromFile(BSTR file, BSTR password, LONG keyLocation, VARIANT_BOOL* result) {
  return Return(result, [&] {
    UnloadAll();
    if (!file) return Fail(ERROR_INVALID_PARAMETER, "[PFXFile]");
    const auto bytes = ReadWholeFile(BstrView(file));
    // The reason of a failed read is taken from the last error, so nothing may come between.
    if (!bytes) return FailWithSystemError();
    return ImportPfx(*bytes, password, keyLocation);
  });
}

STDMETHODIMP CCertificate::LoadCert(VARIANT content, VARIANT_BOOL* result) {
  return Return(result, [&] {
    UnloadAll();
    const auto bytes = SafeArrayToBytes(content);
    if (!bytes) return Fail(ERROR_INVALID_PARAMETER, "[CERTContent]");
    if (!std::in_range<DWORD>(bytes->size())) return Fail(ERROR_FILE_TOO_LARGE);
    // Expects the encoded certificate itself. No store is opened on this path, so get_Store gives
    // 0 afterwards.
    certificate_.Reset(
        CertCreateCertificateContext(X509_ASN_ENCODING, AsBytes(*bytes), static_cast<DWORD>(bytes->size())));
    return certificate_ || FailWithSystemError();
  });
}

STDMETHODIMP CCertificate::LoadCertFromFile(BSTR file, VARIANT_BOOL* result) {
  return Return(result, [&] {
    UnloadAll();
    if (!file) return Fail(ERROR_INVALID_PARAMETER, "[CERTFile]");
    const std::wstring path = TextOf(file);
    // The file is opened as a read-only store, so it may hold several certificates; the first one
    // enumerated is taken.
    store_.Reset(CertOpenStore(CERT_STORE_PROV_FILENAME_W, kCertificateEncodings, 0,
                               CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, path.c_str()));
    if (!store_) return FailWithSystemError("[CERTFile]");
    certificate_.Reset(CertEnumCertificatesInStore(store_.Get(), nullptr));
    if (certificate_) return true;
    // As in FindSubject, the reason is recorded before the cleanup.
    FailWithSystemError();
    UnloadAll();
    return false;
  });
}

STDMETHODIMP CCertificate::get_HasCertificate(VARIANT_BOOL* result) {
  return ReturnValue(result, static_cast<bool>(certificate_));
}

STDMETHODIMP CCertificate::get_Store(ULONGLONG* result) {
  // The handle is lent: it carries no reference for the caller, who must duplicate it to use it
  // after this object lets go.
  return ReturnValue(result, reinterpret_cast<ULONGLONG>(store_.Get()));
}

STDMETHODIMP CCertificate::put_Store(ULONGLONG value) {
  // Takes over the caller's reference and closes the store held before. The certificate and its
  // chain stay.
  return Guard([&] { store_.Reset(reinterpret_cast<HCERTSTORE>(value)); });
}

STDMETHODIMP CCertificate::get_Handle(ULONGLONG* result) {
  return ReturnValue(result, reinterpret_cast<ULONGLONG>(certificate_.Get()));
}

STDMETHODIMP CCertificate::put_Handle(ULONGLONG value) {
  return Guard([&]() -> HRESULT {
    // What is not a certificate context is refused, and the certificate held stays.
    if (value != 0 && !IsCertificateContext(value)) {
      Fail(ERROR_INVALID_PARAMETER, "[put_Handle]");
      return E_INVALIDARG;
    }
    // Zero merely empties the object. Any other value is taken over with its reference, so a
    // handle read from get_Handle must be duplicated before it is put back, because this call
    // frees the one held. The store goes too, so put_Store has to follow.
    UnloadAll();
    certificate_.Reset(reinterpret_cast<PCCERT_CONTEXT>(value));
    return S_OK;
  });
}

STDMETHODIMP CCertificate::get_HasPrivateKey(VARIANT_BOOL* result) {
  return Return(result, [this] { return NamesPrivateKey(certificate_.Get()); });
}

// Gives the text of the latest recorded failure. A successful call does not clear it, so it tells
// something only after a call that failed.
STDMETHODIMP CCertificate::GetLastError(BSTR* result) { return ReturnText(result, errorText_, CP_ACP); }

STDMETHODIMP CCertificate::get_Issuer(BSTR* result) {
  return Return(result, [this] {
    if (!certificate_) return Bstr();
    CERT_NAME_BLOB* const issuer = &certificate_.Get()->pCertInfo->Issuer;
    const DWORD length = CertNameToStrW(X509_ASN_ENCODING, issuer, CERT_X500_NAME_STR, nullptr, 0);
    std::wstring text(length, L'\0');
    // Both lengths include the terminating NUL, so 1 means an empty name and counts as a failure.
    // The first call only asks for the size.
    if (length <= 1 || CertNameToStrW(X509_ASN_ENCODING, issuer, CERT_X500_NAME_STR, text.data(), length) <= 1) {
      FailWithSystemError("[get_Issuer]");
      return Bstr();
    }
    return Bstr(UpToNul(std::wstring_view(text)));
  });
}

STDMETHODIMP CCertificate::get_Subject(BSTR* result) {
  return Return(result, [this] {
    if (!certificate_) return Bstr();
    DWORD type = CERT_X500_NAME_STR;
    // The length includes the NUL, which UpToNul takes off below. A name that cannot be found
    // gives length 1 and so an empty text, with no error recorded.
    const DWORD length = CertGetNameStringW(certificate_.Get(), CERT_NAME_RDN_TYPE, 0, &type, nullptr, 0);
    std::wstring text(length, L'\0');
    CertGetNameStringW(certificate_.Get(), CERT_NAME_RDN_TYPE, 0, &type, text.data(), length);
    return Bstr(UpToNul(std::wstring_view(text)));
  });
}

STDMETHODIMP CCertificate::get_PublicKey(BSTR* result) {
  return Return(result, [this] {
    if (!certificate_) return Bstr();
    CERT_PUBLIC_KEY_INFO* const info = &certificate_.Get()->pCertInfo->SubjectPublicKeyInfo;
    DWORD size = 0;
    std::string encoded;
    // Encodes the whole public key structure, the algorithm identifier included, not the bare key.
    // The first call only asks for the size.
    if (CryptEncodeObject(kCertificateEncodings, X509_PUBLIC_KEY_INFO, info, nullptr, &size)) {
      encoded.resize(size);
      if (!CryptEncodeObject(kCertificateEncodings, X509_PUBLIC_KEY_INFO, info, AsWritableBytes(encoded), &size))
        size = 0;
    }
    if (size == 0) {
      FailWithSystemError("[get_PublicKey]");
      return Bstr();
    }
    // The second call may need fewer bytes than the first announced; without the cut, the spare
    // zeros would end up in the Base64 text.
    encoded.resize(size);
    return CodePageToBstr(Base64Encode(encoded), CP_ACP);
  });
}

// Without a certificate this gives 2.0, which as a DATE is 1 January 1900.
STDMETHODIMP CCertificate::get_NotAfter(DATE* result) {
  return Return(result, [this] { return certificate_ ? ToDate(certificate_.Get()->pCertInfo->NotAfter) : kNoDate; });
}

STDMETHODIMP CCertificate::get_NotBefore(DATE* result) {
  return Return(result, [this] { return certificate_ ? ToDate(certificate_.Get()->pCertInfo->NotBefore) : kNoDate; });
}

STDMETHODIMP CCertificate::get_SerialNumber(BSTR* result) {
  return Return(result, [this] {
    if (!certificate_) return Bstr();
    const CRYPT_INTEGER_BLOB& serial = certificate_.Get()->pCertInfo->SerialNumber;
    const std::string_view bytes = BytesView(serial.pbData, serial.cbData);
    // The blob holds the number least significant byte first, so it is reversed for the usual
    // notation: the bytes 34 12 give "1234".
    return CodePageToBstr(ToHex(std::string(bytes.rbegin(), bytes.rend())), CP_ACP);
  });
}

// Records the failure and gives an empty VARIANT, by which the caller of a signing method
// recognizes it.
Variant CCertificate::NoSignature(DWORD code, std::string_view tag) {
  Fail(code, tag);
  return {};
}

// The SHA-1 digest of the encoded certificate, as 20 raw bytes. It is empty without a certificate
// or when hashing fails.
std::string CCertificate::Thumbprint() {
  if (!certificate_) return {};
  std::string digest(20, '\0');
  DWORD size = static_cast<DWORD>(digest.size());
  if (!CryptHashCertificate(0, CALG_SHA1, 0, certificate_.Get()->pbCertEncoded, certificate_.Get()->cbCertEncoded,
                            AsWritableBytes(digest), &size)) {
    return {};
  }
  digest.resize(size);
  return digest;
}

STDMETHODIMP CCertificate::get_Thumbprint(BSTR* result) {
  return Return(result, [this] { return certificate_ ? CodePageToBstr(ToHex(Thumbprint()), CP_ACP) : Bstr(); });
}

STDMETHODIMP CCertificate::get_Base64Thumbprint(BSTR* result) {
  // Encodes the raw digest, not its hexadecimal text.
  return Return(result,
                [this] { return certificate_ ? CodePageToBstr(Base64UrlEncode(Thumbprint()), CP_ACP) : Bstr(); });
}

STDMETHODIMP CCertificate::SignMessage(VARIANT content, LONG hashAlgorithm, VARIANT* result) {
  // The 0 is neither of the two named encryptions, so the signature is made by CmsWrapper without
  // PSS.
  return Return(result, [&] { return Sign(content, hashAlgorithm, 0); });
}

STDMETHODIMP CCertificate::SignMessageEx(VARIANT content, LONG hashAlgorithm, LONG hashEncryption, VARIANT* result) {
  return Return(result, [&] { return Sign(content, hashAlgorithm, hashEncryption); });
}

Variant CCertificate::Sign(const VARIANT& content, LONG hashAlgorithm, LONG hashEncryption) {
  if (!certificate_) return NoSignature(ERROR_INVALID_PARAMETER, "[SignMessageEx]");
  if (!NamesPrivateKey(certificate_.Get())) return NoSignature(ERROR_INVALID_PARAMETER, "[PrivateKey]");
  // Branches off before the content is converted, because the external component takes a SAFEARRAY
  // and not a string of bytes.
  if (hashEncryption == kHashEncryptionExternal) return SignContentExternal(content, hashAlgorithm);

  const auto bytes = SafeArrayToBytes(content);
  if (!bytes) return NoSignature(ERROR_INVALID_PARAMETER, "[SignContent]");
  // Borrowed pointers: chain_ keeps the contexts alive during the call.
  std::vector<PCCERT_CONTEXT> chain;
  for (const UniqueCertificate& each : chain_)
    chain.push_back(each.Get());
  CmsWrapper wrapper;
  const auto signedData = wrapper.CryptSignMessage(
      *bytes, certificate_.Get(), chain, true, SignatureHashOid(hashAlgorithm), hashEncryption == kHashEncryptionPss);
  // The last error is read before anything else can change it.
  if (!signedData) return NoSignature(::GetLastError(), "[CmsWrapper::CryptSignMessage]");
  return BytesToSafeArray(*signedData);
}

Variant CCertificate::SignContentExternal(const VARIANT& content, LONG hashAlgorithm) {
  // Values 0 to 3 are passed on. Any other becomes 1 from Windows Vista (6.0) on and 0 before it,
  // so 7 gives 1 on a current system.
  const LONG hash =
      hashAlgorithm >= 0 && hashAlgorithm <= 3 ? hashAlgorithm : (IsWindowsVersionOrGreater(6, 0, 0) ? 1 : 0);
  try {
    const ComPtr<IExternalCmsSigner> signer = FindExternalSigner();
    if (!signer) return NoSignature(static_cast<DWORD>(NTE_PROV_TYPE_NOT_DEF), "[CmsWrapper::LookupBcWrapper]");
    // Declared here because `array` may point into it until SignMessage has returned.
    UniqueSafeArray converted;
    SAFEARRAY* const array = ExternalSignerContent(content, converted);
    if (!array) return NoSignature(static_cast<DWORD>(NTE_PROV_TYPE_NOT_DEF), "[CmsWrapper::NullSignContent]");

    // The chain has to reach the component before SignMessage is called on it. The handles are
    // lent and stay owned by this object.
    for (const UniqueCertificate& each : chain_)
      signer->AddCertificate(reinterpret_cast<ULONGLONG>(each.Get()));
    SAFEARRAY* signature = nullptr;
    signer->SignMessage(reinterpret_cast<ULONGLONG>(certificate_.Get()), hash, kSaltAsLongAsDigest, array, &signature);
    // The returned array, not the result code, decides about success. The Variant takes it over
    // without copying, so it must not be destroyed here.
    if (signature) {
      Variant result;
      VARIANT* const place = result.Put();
      place->vt = VT_ARRAY | VT_UI1;
      place->parray = signature;
      return result;
    }
    BSTR text = nullptr;
    signer->GetErrorText(&text);
    // Adopt takes ownership of the component's text, so it is freed once converted. An empty text
    // is replaced by the general message.
    const std::string reason = BstrToCodePage(Bstr::Adopt(text).Get(), CP_UTF8);
    return NoSignature(static_cast<DWORD>(NTE_BAD_KEYSET), reason.empty() ? kNoSignatureReturned : reason);
  } catch (...) {
    // Whatever is thrown on this path becomes a recorded NTE_FAIL and an empty result.
    return NoSignature(static_cast<DWORD>(NTE_FAIL), "[SignBcPss]");
  }
}
