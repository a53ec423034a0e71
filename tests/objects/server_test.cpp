// The DLL as COM serves it: every class by its ProgID, plain and as a part of an aggregate, and the unload rule.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "com/object.h"
#include "support/client.h"

namespace {

// The outer object of an aggregate, which lends its identity to its part.
class Outer final : public ComObject<IUnknown> {};

constexpr const wchar_t* kApartmentClasses[] = {
    L"PelorinObj.BrowserUi.1",
    L"PelorinObj.Certificate.1",
    L"PelorinObj.CertificateCollection.1",
    L"PelorinObj.DkimConfig.1",
    L"PelorinObj.SimpleJsonParser.1",
    L"PelorinObj.HttpListener.1",
    L"PelorinObj.Mail.1",
    L"PelorinObj.OAuthCodeChallenge.1",
    L"PelorinObj.OAuthResponseParser.1",
    L"PelorinObj.SimpleJsonArray.1",
};

void ExpectCreatedPlainAndAggregated(const wchar_t* progId) {
  SCOPED_TRACE(progId);
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);

  ComPtr<IDispatch> plain;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(plain.Put())), S_OK);
  UINT count = 0;
  EXPECT_EQ(plain->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);

  const ComPtr<Outer> outer = MakeObject<Outer>();
  ComPtr<IDispatch> refused;
  EXPECT_EQ(CoCreateInstance(clsid, outer.Get(), CLSCTX_INPROC_SERVER, IID_PPV_ARGS(refused.Put())),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(refused.Get(), nullptr);

  ComPtr<IUnknown> part;
  ASSERT_EQ(CoCreateInstance(clsid, outer.Get(), CLSCTX_INPROC_SERVER, IID_PPV_ARGS(part.Put())), S_OK);
  ComPtr<IDispatch> lent;
  ASSERT_EQ(part->QueryInterface(IID_PPV_ARGS(lent.Put())), S_OK);
  ComPtr<IUnknown> identity, outerIdentity;
  ASSERT_EQ(lent->QueryInterface(IID_PPV_ARGS(identity.Put())), S_OK);
  ASSERT_EQ(outer->QueryInterface(IID_PPV_ARGS(outerIdentity.Put())), S_OK);
  EXPECT_EQ(identity.Get(), outerIdentity.Get()) << "an interface of the part answers for the aggregate";
}

template <typename Function>
Function Export(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

TEST(Server, CreatesEveryApartmentClassPlainAndAggregated) {
  const Apartment apartment;
  for (const wchar_t* progId : kApartmentClasses)
    ExpectCreatedPlainAndAggregated(progId);
}

TEST(Server, CreatesTheFreeClassPlainAndAggregatedInTheMultiThreadedApartment) {
  std::thread([] {
    const Apartment apartment(COINIT_MULTITHREADED);
    ExpectCreatedPlainAndAggregated(L"PelorinObj.FastSender.1");
  }).join();
}

TEST(Server, HandsOutFactoriesOfItsOwnClassesOnlyAndMayGoOnceNothingLives) {
  const Apartment apartment;
  ComPtr<IDispatch> mail = Create<IDispatch>(CLSID_Mail);
  const HMODULE dll = GetModuleHandleW(L"PelorinObj.dll");
  ASSERT_NE(dll, nullptr);
  const auto canUnloadNow = Export<HRESULT(STDAPICALLTYPE*)()>(dll, "DllCanUnloadNow");
  const auto getClassObject = Export<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(dll, "DllGetClassObject");
  ASSERT_TRUE(canUnloadNow && getClassObject);

  void* factory = &factory;
  EXPECT_EQ(getClassObject(IID_IDispatch, IID_IClassFactory, &factory), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory, nullptr);
  EXPECT_EQ(getClassObject(CLSID_Mail, IID_IClassFactory, nullptr), E_POINTER);

  EXPECT_EQ(canUnloadNow(), S_FALSE) << "a Mail object lives";
  mail.Reset();
  EXPECT_EQ(canUnloadNow(), S_OK);
}

// Registration-free COM: a copy of the DLL that no registry names, loaded by its path, and a process whose classes
// root is an empty key, so that neither the classes nor the type library are registered. Late binding reads the
// library from the copy itself; the registry would have none, or with two copies that of the other.
TEST(Server, LateBindingNeedsNoRegisteredTypeLibrary) {
  const Apartment apartment;
  const auto folder =
      std::filesystem::temp_directory_path() / ("unregistered-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(folder);
  const auto copy = folder / "PelorinObj.dll";
  std::filesystem::copy_file(L"PelorinObj.dll", copy, std::filesystem::copy_options::overwrite_existing);

  HKEY emptyRoot = nullptr;
  const std::wstring rootName = L"Software\\PelorinObjTests\\EmptyClasses" + std::to_wstring(GetCurrentProcessId());
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, rootName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &emptyRoot, nullptr),
      ERROR_SUCCESS);
  ASSERT_EQ(RegOverridePredefKey(HKEY_CLASSES_ROOT, emptyRoot), ERROR_SUCCESS);
  const ScopeExit restore([&] {
    RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
    RegCloseKey(emptyRoot);
    RegDeleteTreeW(HKEY_CURRENT_USER, rootName.c_str());
  });
  ITypeLib* registered = nullptr;
  ASSERT_EQ(LoadRegTypeLib(LIBID_PelorinObjLib, 1, 0, LOCALE_NEUTRAL, &registered), TYPE_E_LIBNOTREGISTERED);

  const HMODULE dll = LoadLibraryW(copy.c_str());
  ASSERT_NE(dll, nullptr);
  {
    const auto getClassObject = Export<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(dll, "DllGetClassObject");
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(getClassObject(CLSID_Mail, IID_IClassFactory, reinterpret_cast<void**>(factory.Put())), S_OK);
    ComPtr<IDispatch> mail;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(mail.Put())), S_OK);

    ComPtr<ITypeInfo> info;
    ASSERT_EQ(mail->GetTypeInfo(0, LOCALE_NEUTRAL, info.Put()), S_OK);
    LPOLESTR name = const_cast<LPOLESTR>(L"Subject");
    DISPID subject = DISPID_UNKNOWN;
    ASSERT_EQ(mail->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_NEUTRAL, &subject), S_OK);
    Variant text(Bstr(L"Late"));
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS setting = {&text, &put, 1, 1};
    ASSERT_EQ(
        mail->Invoke(subject, IID_NULL, LOCALE_NEUTRAL, DISPATCH_PROPERTYPUT, &setting, nullptr, nullptr, nullptr),
        S_OK);
    Variant value;
    DISPPARAMS none = {};
    ASSERT_EQ(
        mail->Invoke(subject, IID_NULL, LOCALE_NEUTRAL, DISPATCH_PROPERTYGET, &none, value.Put(), nullptr, nullptr),
        S_OK);
    ASSERT_EQ(value.vt, VT_BSTR);
    EXPECT_EQ(BstrView(value.bstrVal), L"Late");
  }
  const auto canUnloadNow = Export<HRESULT(STDAPICALLTYPE*)()>(dll, "DllCanUnloadNow");
  EXPECT_EQ(canUnloadNow(), S_OK);
  FreeLibrary(dll);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
