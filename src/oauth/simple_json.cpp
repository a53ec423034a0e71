#include "oauth/simple_json.h"

#include <ctime>

#include "foundation/base64.h"
#include "foundation/code_page.h"
#include "foundation/json.h"
#include "foundation/text.h"
#include "security/hash_signer.h"

namespace {

std::string Utf8(BSTR text) { return BstrToCodePage(text, CP_UTF8); }

// The value at the key path without one pair of enclosing quotes; escapes stay as written.
std::string_view Unquoted(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  return value;
}

// RS256 (RFC 7518, section 3.3): RSASSA-PKCS1-v1_5 over SHA-256, in base64url without padding; NULL on any failure.
Bstr SignatureText(CHashSigner& signer, std::string_view payload) {
  if (!signer.HashData(payload) || !signer.SignHash() || signer.GetSignature().empty()) return Bstr();
  return CodePageToBstr(Base64UrlEncode(signer.GetSignature()), CP_UTF8);
}

}  // namespace

STDMETHODIMP CSimpleJsonParser::GetJsonValue(BSTR Source, BSTR Key, BSTR* pVal) {
  return Return(pVal, [&] { return CodePageToBstr(FindJsonValue(Utf8(Source), Utf8(Key)), CP_UTF8); });
}

STDMETHODIMP CSimpleJsonParser::GetStringValue(BSTR Source, BSTR Key, BSTR* pVal) {
  return Return(pVal, [&] { return CodePageToBstr(Unquoted(FindJsonValue(Utf8(Source), Utf8(Key))), CP_UTF8); });
}

STDMETHODIMP CSimpleJsonParser::GetIntValue(BSTR Source, BSTR Key, LONG* pVal) {
  return Return(pVal, [&] { return LeadingInteger(Unquoted(FindJsonValue(Utf8(Source), Utf8(Key)))); });
}

STDMETHODIMP CSimpleJsonParser::GetBoolValue(BSTR Source, BSTR Key, VARIANT_BOOL* pVal) {
  return Return(pVal, [&] { return EqualsNoCase(Unquoted(FindJsonValue(Utf8(Source), Utf8(Key))), "true"); });
}

STDMETHODIMP CSimpleJsonParser::ParseArray(BSTR Source, ISimpleJsonArray** pVal) {
  return Return(pVal, [&] {
    // Made as any client would make it, so that it is the registered class whoever asks.
    ComPtr<ISimpleJsonArray> array;
    if (FAILED(CoCreateInstance(CLSID_SimpleJsonArray, nullptr, CLSCTX_ALL, IID_PPV_ARGS(array.Put())))) return array;
    const std::string source = Utf8(Source);
    for (const std::string_view element : SplitJsonArray(source)) {
      const Bstr text = CodePageToBstr(element, CP_UTF8);
      array->Add(text.Get());
    }
    return array;
  });
}

STDMETHODIMP CSimpleJsonParser::Trim(BSTR Source, BSTR Trimer, BSTR* pVal) {
  return Return(pVal, [&] {
    std::string text = Utf8(Source);
    const std::string set = Utf8(Trimer);
    if (!set.empty()) TrimChars(text, set);
    return CodePageToBstr(text, CP_UTF8);
  });
}

STDMETHODIMP CSimpleJsonParser::JwtBase64UrlEncode(BSTR Input, BSTR* pVal) {
  return Return(pVal, [&] { return Input ? CodePageToBstr(Base64UrlEncode(Utf8(Input)), CP_UTF8) : Bstr(); });
}

STDMETHODIMP CSimpleJsonParser::JwtBase64UrlDecode(BSTR Input, BSTR* pVal) {
  return Return(pVal, [&] {
    const std::string bytes = Input ? Base64UrlDecode(Utf8(Input)) : std::string();
    return bytes.empty() ? Bstr() : CodePageToBstr(bytes, CP_UTF8);
  });
}

STDMETHODIMP CSimpleJsonParser::SignRs256(ICertificate* PfxCertificate, BSTR Playload, BSTR* pVal) {
  return Return(pVal, [&] {
    ULONGLONG handle = 0;
    if (!PfxCertificate || !Playload || FAILED(PfxCertificate->get_Handle(&handle)) || handle == 0) return Bstr();
    CHashSigner signer;
    signer.SetCertificate(CertDuplicateCertificateContext(reinterpret_cast<PCCERT_CONTEXT>(handle)));
    if (!signer.InitFromCertificate(CALG_SHA_256)) return Bstr();
    return SignatureText(signer, Utf8(Playload));
  });
}

STDMETHODIMP CSimpleJsonParser::SignRs256WithPrivateKey(BSTR RsaPrivateKey, BSTR Playload, BSTR* pVal) {
  return Return(pVal, [&] {
    if (!RsaPrivateKey || !Playload) return Bstr();
    CHashSigner signer;
    if (!signer.InitFromRsaKey(Utf8(RsaPrivateKey), CALG_SHA_256)) return Bstr();
    return SignatureText(signer, Utf8(Playload));
  });
}

STDMETHODIMP CSimpleJsonParser::GetCurrentIAT(LONG* pVal) {
  // "iat" of RFC 7519, section 4.1.6; the interface has room for 32 bits only.
  return Return(pVal, [] { return static_cast<LONG>(static_cast<int64_t>(std::time(nullptr))); });
}

STDMETHODIMP CSimpleJsonArray::get_Length(LONG* pVal) { return ReturnValue(pVal, items_.size()); }

STDMETHODIMP CSimpleJsonArray::get_Count(LONG* pVal) { return ReturnValue(pVal, items_.size()); }

STDMETHODIMP CSimpleJsonArray::Add(BSTR newVal) {
  return Guard([&] {
    if (newVal) items_.emplace_back(BstrView(newVal));
  });
}

STDMETHODIMP CSimpleJsonArray::RemoveAt(LONG Index) {
  return Guard([&] {
    if (Holds(Index)) items_.erase(items_.begin() + Index);
  });
}

STDMETHODIMP CSimpleJsonArray::Clear() {
  return Guard([&] { items_.clear(); });
}

STDMETHODIMP CSimpleJsonArray::Item(LONG Index, BSTR* pVal) {
  return Return(pVal, [&] { return Holds(Index) ? Bstr(items_[Index].View()) : Bstr(); });
}
