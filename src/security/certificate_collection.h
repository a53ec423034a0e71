// The CertificateCollection object: an ordered list of Certificate objects, and the CMS EnvelopedData of byte content
// for every certificate in it.
#pragma once

#include <string>
#include <vector>

#include "com/dual_object.h"
#include "idl/interfaces.h"

class CCertificateCollection final : public DualObject<ICertificateCollection, ISupportErrorInfo> {
 public:
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override;

  STDMETHODIMP get_Count(LONG* result) override;
  STDMETHODIMP Item(LONG index, ICertificate** result) override;
  STDMETHODIMP Add(ICertificate* certificate) override;
  STDMETHODIMP Insert(LONG index, ICertificate* certificate) override;
  STDMETHODIMP Clear() override;
  STDMETHODIMP RemoveAt(LONG index) override;
  STDMETHODIMP EncryptMessage(LONG encryptionAlgorithm, VARIANT content, VARIANT* result) override;
  STDMETHODIMP get_HasEncryptCert(VARIANT_BOOL* result) override;
  STDMETHODIMP GetLastError(BSTR* result) override;
  STDMETHODIMP EncryptMessageEx(LONG encryptionAlgorithm, LONG oaepHashAlgorithm, VARIANT content,
                                VARIANT* result) override;

 private:
  Variant Encrypt(LONG encryptionAlgorithm, LONG oaepHashAlgorithm, const VARIANT& content);
  // The certificate contexts of the items that hold one, borrowed from them.
  std::vector<PCCERT_CONTEXT> Certificates() const;
  Variant Fail(DWORD code, std::string_view tag);

  std::vector<ComPtr<ICertificate>> items_;
  // The system's text for the code, with the code and the tag on the line after it.
  std::string errorText_;
};
