// The DLL as COM serves it: every class by its ProgID, plain and as a part of an aggregate, and the unload rule.

#include <gtest/gtest.h>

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

}  // namespace
