// The SimpleJsonParser and SimpleJsonArray objects: JSON values by key path, array elements, base64url and RS256
// signatures for JWT client assertions (RFC 7515, RFC 7523), for scripting clients without a JSON library of their own.
#pragma once

#include <vector>

#include "com/dual_object.h"
#include "foundation/automation.h"
#include "idl/interfaces.h"

class CSimpleJsonParser final : public DualObject<ISimpleJsonParser> {
 public:
  STDMETHODIMP GetJsonValue(BSTR Source, BSTR Key, BSTR* pVal) override;
  STDMETHODIMP ParseArray(BSTR Source, ISimpleJsonArray** pVal) override;
  STDMETHODIMP Trim(BSTR Source, BSTR Trimer, BSTR* pVal) override;
  STDMETHODIMP GetStringValue(BSTR Source, BSTR Key, BSTR* pVal) override;
  STDMETHODIMP GetIntValue(BSTR Source, BSTR Key, LONG* pVal) override;
  STDMETHODIMP GetBoolValue(BSTR Source, BSTR Key, VARIANT_BOOL* pVal) override;
  STDMETHODIMP JwtBase64UrlEncode(BSTR Input, BSTR* pVal) override;
  STDMETHODIMP JwtBase64UrlDecode(BSTR Input, BSTR* pVal) override;
  STDMETHODIMP SignRs256(ICertificate* PfxCertificate, BSTR Playload, BSTR* pVal) override;
  STDMETHODIMP SignRs256WithPrivateKey(BSTR RsaPrivateKey, BSTR Playload, BSTR* pVal) override;
  STDMETHODIMP GetCurrentIAT(LONG* pVal) override;
};

class CSimpleJsonArray final : public DualObject<ISimpleJsonArray> {
 public:
  STDMETHODIMP get_Length(LONG* pVal) override;
  STDMETHODIMP get_Count(LONG* pVal) override;
  STDMETHODIMP Add(BSTR newVal) override;
  STDMETHODIMP RemoveAt(LONG Index) override;
  STDMETHODIMP Clear() override;
  STDMETHODIMP Item(LONG Index, BSTR* pVal) override;

 private:
  bool Holds(LONG index) const { return index >= 0 && static_cast<size_t>(index) < items_.size(); }

  std::vector<Bstr> items_;
};
