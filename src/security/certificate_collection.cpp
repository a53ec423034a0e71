#include "security/certificate_collection.h"

#include "foundation/format.h"
#include "foundation/safe_array.h"
#include "security/cms_wrapper.h"

#include <wincrypt.h>

STDMETHODIMP CCertificateCollection::InterfaceSupportsErrorInfo(REFIID iid) {
  return iid == IID_ICertificateCollection ? S_OK : S_FALSE;
}

STDMETHODIMP CCertificateCollection::get_Count(LONG* result) { return ReturnValue(result, items_.size()); }

STDMETHODIMP CCertificateCollection::Item(LONG index, ICertificate** result) {
  return Return(result, [&] {
    const bool inside = index >= 0 && static_cast<size_t>(index) < items_.size();
    return inside ? items_[index] : ComPtr<ICertificate>();
  });
}

STDMETHODIMP CCertificateCollection::Add(ICertificate* certificate) {
  return Guard([&] {
    if (certificate) items_.emplace_back(certificate);
  });
}

STDMETHODIMP CCertificateCollection::Insert(LONG index, ICertificate* certificate) {
  return Guard([&] {
    if (!certificate || index < 0) return;
    const size_t at = std::min(static_cast<size_t>(index), items_.size());
    items_.emplace(items_.begin() + at, certificate);
  });
}

STDMETHODIMP CCertificateCollection::Clear() {
  return Guard([&] { items_.clear(); });
}

STDMETHODIMP CCertificateCollection::RemoveAt(LONG index) {
  return Guard([&] {
    if (index >= 0 && static_cast<size_t>(index) < items_.size()) items_.erase(items_.begin() + index);
  });
}

std::vector<PCCERT_CONTEXT> CCertificateCollection::Certificates() const {
  std::vector<PCCERT_CONTEXT> certificates;
  for (const ComPtr<ICertificate>& item : items_) {
    ULONGLONG handle = 0;
    if (SUCCEEDED(item->get_Handle(&handle)) && handle != 0) {
      certificates.push_back(reinterpret_cast<PCCERT_CONTEXT>(handle));
    }
  }
  return certificates;
}

STDMETHODIMP CCertificateCollection::get_HasEncryptCert(VARIANT_BOOL* result) {
  return Return(result, [this] { return !Certificates().empty(); });
}

STDMETHODIMP CCertificateCollection::GetLastError(BSTR* result) { return ReturnText(result, errorText_, CP_ACP); }

Variant CCertificateCollection::Fail(DWORD code, std::string_view tag) {
  errorText_ = FormatNativeError(code, tag);
  return {};
}

Variant CCertificateCollection::Encrypt(LONG encryptionAlgorithm, LONG oaepHashAlgorithm, const VARIANT& content) {
  const std::vector<PCCERT_CONTEXT> recipients = Certificates();
  if (recipients.empty()) return {};
  const auto bytes = SafeArrayToBytes(content);
  if (!bytes) return Fail(ERROR_INVALID_PARAMETER, "[EncryptContent]");
  CmsWrapper wrapper;
  const auto enveloped = wrapper.CryptEncryptMessage(*bytes, recipients, ContentEncryptionOid(encryptionAlgorithm),
                                                     OaepHashOid(oaepHashAlgorithm));
  if (!enveloped) return Fail(::GetLastError(), "[EncryptContent]");
  return BytesToSafeArray(*enveloped);
}

STDMETHODIMP CCertificateCollection::EncryptMessage(LONG encryptionAlgorithm, VARIANT content, VARIANT* result) {
  return Return(result, [&] { return Encrypt(encryptionAlgorithm, 0, content); });
}

STDMETHODIMP CCertificateCollection::EncryptMessageEx(LONG encryptionAlgorithm, LONG oaepHashAlgorithm, VARIANT content,
                                                      VARIANT* result) {
  return Return(result, [&] { return Encrypt(encryptionAlgorithm, oaepHashAlgorithm, content); });
}
