// The Certificate object: one X.509 certificate, with or without access to its private key, the store it came from,
// and after a PFX import the file's other certificates as its chain. It finds, loads and describes certificates and
// makes detached CMS signatures of byte content.
#pragma once

#include <string>
#include <vector>

#include "com/dual_object.h"
#include "idl/interfaces.h"
#include "security/crypt_handles.h"

class CCertificate final : public DualObject<ICertificate, ISupportErrorInfo> {
 public:
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override;

  STDMETHODIMP FindSubject(BSTR findKey, LONG storeLocation, BSTR storeName, VARIANT_BOOL* result) override;
  STDMETHODIMP LoadPFX(VARIANT content, BSTR password, LONG keyLocation, VARIANT_BOOL* result) override;
  STDMETHODIMP LoadPFXFromFile(BSTR file, BSTR password, LONG keyLocation, VARIANT_BOOL* result) override;
  STDMETHODIMP LoadCert(VARIANT content, VARIANT_BOOL* result) override;
  STDMETHODIMP LoadCertFromFile(BSTR file, VARIANT_BOOL* result) override;
  STDMETHODIMP Unload() override;
  STDMETHODIMP get_HasCertificate(VARIANT_BOOL* result) override;
  STDMETHODIMP get_Store(ULONGLONG* result) override;
  STDMETHODIMP put_Store(ULONGLONG value) override;
  STDMETHODIMP get_Handle(ULONGLONG* result) override;
  STDMETHODIMP put_Handle(ULONGLONG value) override;
  STDMETHODIMP SignMessage(VARIANT content, LONG hashAlgorithm, VARIANT* result) override;
  STDMETHODIMP get_HasPrivateKey(VARIANT_BOOL* result) override;
  STDMETHODIMP GetLastError(BSTR* result) override;
  STDMETHODIMP get_Issuer(BSTR* result) override;
  STDMETHODIMP put_Issuer(BSTR) override { return S_OK; }
  STDMETHODIMP get_PublicKey(BSTR* result) override;
  STDMETHODIMP put_PublicKey(BSTR) override { return S_OK; }
  STDMETHODIMP get_Subject(BSTR* result) override;
  STDMETHODIMP put_Subject(BSTR) override { return S_OK; }
  STDMETHODIMP get_NotAfter(DATE* result) override;
  STDMETHODIMP put_NotAfter(DATE) override { return S_OK; }
  STDMETHODIMP get_NotBefore(DATE* result) override;
  STDMETHODIMP put_NotBefore(DATE) override { return S_OK; }
  STDMETHODIMP get_SerialNumber(BSTR* result) override;
  STDMETHODIMP put_SerialNumber(BSTR) override { return S_OK; }
  STDMETHODIMP FindCertificates(BSTR findKey, LONG storeLocation, BSTR storeName,
                                ICertificateCollection** result) override;
  STDMETHODIMP SignMessageEx(VARIANT content, LONG hashAlgorithm, LONG hashEncryption, VARIANT* result) override;
  STDMETHODIMP get_Base64Thumbprint(BSTR* result) override;
  STDMETHODIMP get_Thumbprint(BSTR* result) override;

 private:
  void FinalRelease() override { UnloadAll(); }

  void UnloadAll();
  bool Fail(DWORD code, std::string_view tag = {});
  bool FailWithSystemError(std::string_view tag = {});
  bool OpenStore(BSTR findKey, LONG storeLocation, BSTR storeName);
  bool ImportPfx(const std::string& pfx, BSTR password, LONG keyLocation);
  Variant Sign(const VARIANT& content, LONG hashAlgorithm, LONG hashEncryption);
  Variant SignContentExternal(const VARIANT& content, LONG hashAlgorithm);
  Variant NoSignature(DWORD code, std::string_view tag);
  std::string Thumbprint();

  UniqueCertificate certificate_;
  UniqueCertStore store_;
  bool imported_ = false;
  DWORD keyLocation_ = CRYPT_USER_KEYSET;
  // The system's text for the code, with the code and the tag on the line after it.
  std::string errorText_;
  std::vector<UniqueCertificate> chain_;
};
