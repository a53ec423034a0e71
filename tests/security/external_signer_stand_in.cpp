// A stand-in for the external signing component, registered by the tests under the second of its class
// identifiers. Its "signature" tells what it was given, so that a test can check the calls:
//   "hash=H salt=S chain=NAME|NAME| content=" followed by the content's bytes.
// Content "refuse" gives no array and an error text, content "silent" no array and no text.
#include <atomic>
#include <string>

#include "idl/platform.h"

#include <wincrypt.h>

#include "security/external_signer.h"

namespace {

std::atomic<long> objects = 0;

class Signer final : public IExternalCmsSigner {
 public:
  Signer() { ++objects; }
  ~Signer() { --objects; }

  STDMETHODIMP QueryInterface(REFIID iid, void** result) override {
    if (!result) return E_POINTER;
    *result = nullptr;
    if (iid != IID_IUnknown && iid != kExternalSignerClasses[1].iid) return E_NOINTERFACE;
    *result = static_cast<IExternalCmsSigner*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  STDMETHODIMP AddCertificate(ULONGLONG certificate) override {
    wchar_t name[128] = {};
    CertGetNameStringW(reinterpret_cast<PCCERT_CONTEXT>(certificate), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name,
                       128);
    for (const wchar_t* c = name; *c; ++c)
      chain_ += static_cast<char>(*c);
    chain_ += '|';
    return S_OK;
  }

  STDMETHODIMP SignMessage(ULONGLONG certificate, LONG hash, LONG saltLength, SAFEARRAY* content,
                           SAFEARRAY** signature) override {
    *signature = nullptr;
    if (!certificate || !content) return E_POINTER;
    const std::string bytes(static_cast<const char*>(content->pvData), content->rgsabound[0].cElements);
    if (bytes == "refuse") {
      error_ = L"the card is locked";
      return S_OK;
    }
    if (bytes == "silent") return S_OK;
    const std::string text = "hash=" + std::to_string(hash) + " salt=" + std::to_string(saltLength) + " chain=" + chain_
                             + " content=" + bytes;
    *signature = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(text.size()));
    memcpy((*signature)->pvData, text.data(), text.size());
    return S_OK;
  }

  STDMETHODIMP GetErrorText(BSTR* text) override {
    *text = error_.empty() ? nullptr : SysAllocString(error_.c_str());
    return S_OK;
  }

 private:
  std::atomic<ULONG> references_ = 1;
  std::string chain_;
  std::wstring error_;
};

class Factory final : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** result) override {
    if (!result) return E_POINTER;
    *result = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *result = this;
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** result) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    Signer* const signer = new Signer;
    const HRESULT found = signer->QueryInterface(iid, result);
    signer->Release();
    return found;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

Factory factory;

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** result) {
  if (clsid != kExternalSignerClasses[1].clsid) return CLASS_E_CLASSNOTAVAILABLE;
  return factory.QueryInterface(iid, result);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow() { return objects == 0 ? S_OK : S_FALSE; }
