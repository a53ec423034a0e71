/*
 * Carries the COM properties and methods of the settings object over to one DkimSettings member.
 * Texts cross the border between BSTR and UTF-8 here, and flags and numbers are brought to the
 * values that the signer tests for. Loading, saving and the JSON form are left to DkimSettings.
 */
#include "security/dkim_config.h"

#include "foundation/code_page.h"

STDMETHODIMP CDkimConfig::InterfaceSupportsErrorInfo(REFIID iid) { return iid == IID_IDkimConfig ? S_OK : S_FALSE; }

// Common path of the text setters: the conversion runs inside Guard, whose HRESULT goes back to
// the client.
HRESULT CDkimConfig::Store(std::string& field, BSTR value) {
  return Guard([&] { field = BstrToCodePage(value, CP_UTF8); });
}

STDMETHODIMP CDkimConfig::get_Domain(BSTR* result) { return ReturnText(result, settings_.Domain, CP_UTF8); }
STDMETHODIMP CDkimConfig::put_Domain(BSTR value) { return Store(settings_.Domain, value); }
STDMETHODIMP CDkimConfig::get_Selector(BSTR* result) { return ReturnText(result, settings_.Selector, CP_UTF8); }
STDMETHODIMP CDkimConfig::put_Selector(BSTR value) { return Store(settings_.Selector, value); }
STDMETHODIMP CDkimConfig::get_PrivateKey(BSTR* result) { return ReturnText(result, settings_.PrivateKey, CP_UTF8); }
STDMETHODIMP CDkimConfig::put_PrivateKey(BSTR value) { return Store(settings_.PrivateKey, value); }
STDMETHODIMP CDkimConfig::get_HeadersToSign(BSTR* result) {
  return ReturnText(result, settings_.HeadersToSign, CP_UTF8);
}
STDMETHODIMP CDkimConfig::put_HeadersToSign(BSTR value) { return Store(settings_.HeadersToSign, value); }

STDMETHODIMP CDkimConfig::get_IsSignHeaderOnly(VARIANT_BOOL* result) {
  return ReturnValue(result, settings_.IsSignHeaderOnly);
}
STDMETHODIMP CDkimConfig::put_IsSignHeaderOnly(VARIANT_BOOL value) {
  // VARIANT_TRUE is -1, so only that value sets the flag; 1 does not.
  settings_.IsSignHeaderOnly = value == VARIANT_TRUE;
  return S_OK;
}

STDMETHODIMP CDkimConfig::get_RsaHashAlgorithm(LONG* result) { return ReturnValue(result, settings_.RsaHashAlgorithm); }
STDMETHODIMP CDkimConfig::put_RsaHashAlgorithm(LONG value) {
  // Any value but 0 is stored as 1, since the signer asks for SHA-256 only when it finds exactly
  // 1.
  settings_.RsaHashAlgorithm = value != 0 ? 1 : 0;
  return S_OK;
}

STDMETHODIMP CDkimConfig::get_CanonAlgorithm(LONG* result) { return ReturnValue(result, settings_.CanonAlgorithm); }
STDMETHODIMP CDkimConfig::put_CanonAlgorithm(LONG value) {
  settings_.CanonAlgorithm = value != 0 ? 1 : 0;
  return S_OK;
}

STDMETHODIMP CDkimConfig::get_PublicKey(BSTR* result) {
  // The key is derived from the private key text at each call, so it follows put_PrivateKey
  // without a stored copy.
  return Return(result, [this] { return CodePageToBstr(settings_.GetPublicKey(), CP_UTF8); });
}

STDMETHODIMP CDkimConfig::LoadFromJson(BSTR json, VARIANT_BOOL* result) {
  // An incomplete set is reported through the result value, and the fields have then been replaced
  // already.
  return Return(result, [&] { return settings_.LoadFromJson(BstrToCodePage(json, CP_UTF8)); });
}

STDMETHODIMP CDkimConfig::LoadFromFile(BSTR file, VARIANT_BOOL* result) {
  return Return(result, [&] { return settings_.LoadFromFile(BstrToCodePage(file, CP_UTF8)); });
}

STDMETHODIMP CDkimConfig::ToJson(BSTR* result) {
  return Return(result, [this] { return CodePageToBstr(settings_.ToJson(), CP_UTF8); });
}

STDMETHODIMP CDkimConfig::SaveToFile(BSTR file, VARIANT_BOOL overwrite, VARIANT_BOOL* result) {
  return Return(result, [&] { return settings_.SaveToFile(BstrToCodePage(file, CP_UTF8), overwrite == VARIANT_TRUE); });
}
