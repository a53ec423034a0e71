// The DkimConfig object: one set of DKIM signer settings for clients, with its JSON form.
#pragma once

#include "com/dual_object.h"
#include "idl/interfaces.h"
#include "security/dkim_settings.h"

// Holds the signer settings as a COM object, so that clients can set them one by one or load them
// as a whole. Getters and setters work on the same settings_ that the load and save methods use,
// so a load changes what the getters return. The signer reads the object through ToJson, which
// makes the JSON text the link between the two.
class CDkimConfig final : public DualObject<IDkimConfig, ISupportErrorInfo> {
 public:
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override;

  STDMETHODIMP get_Domain(BSTR* result) override;
  STDMETHODIMP put_Domain(BSTR value) override;
  STDMETHODIMP get_Selector(BSTR* result) override;
  STDMETHODIMP put_Selector(BSTR value) override;
  STDMETHODIMP get_PrivateKey(BSTR* result) override;
  STDMETHODIMP put_PrivateKey(BSTR value) override;
  STDMETHODIMP get_HeadersToSign(BSTR* result) override;
  STDMETHODIMP put_HeadersToSign(BSTR value) override;
  STDMETHODIMP get_IsSignHeaderOnly(VARIANT_BOOL* result) override;
  STDMETHODIMP put_IsSignHeaderOnly(VARIANT_BOOL value) override;
  STDMETHODIMP get_RsaHashAlgorithm(LONG* result) override;
  STDMETHODIMP put_RsaHashAlgorithm(LONG value) override;
  STDMETHODIMP get_CanonAlgorithm(LONG* result) override;
  STDMETHODIMP put_CanonAlgorithm(LONG value) override;
  STDMETHODIMP get_PublicKey(BSTR* result) override;
  STDMETHODIMP LoadFromJson(BSTR json, VARIANT_BOOL* result) override;
  STDMETHODIMP LoadFromFile(BSTR file, VARIANT_BOOL* result) override;
  STDMETHODIMP ToJson(BSTR* result) override;
  STDMETHODIMP SaveToFile(BSTR file, VARIANT_BOOL overwrite, VARIANT_BOOL* result) override;

 private:
  // Converts a client's text to UTF-8 into one of the fields of settings_.
  HRESULT Store(std::string& field, BSTR value);

  // Lives inside the object, so settings are shared only through a shared interface pointer.
  DkimSettings settings_;
};
