#include <gtest/gtest.h>

#include "com/boundary.h"
#include "com/class_factory.h"
#include "com/error.h"

namespace {

int finalReleases = 0;

class Part final : public ComObject<IPersist> {
 public:
  STDMETHODIMP GetClassID(CLSID*) override { return S_OK; }

 private:
  void FinalRelease() override {
    const ComPtr<IPersist> passingReference(this);
    ++finalReleases;
    throw std::bad_alloc();
  }
};

class Unbuildable final : public ComObject<IUnknown> {
 public:
  Unbuildable() { throw ComError(E_ACCESSDENIED); }
};

class Aggregate final : public ComObject<IUnknown> {};

TEST(ComObject, IsCleanedUpOnceAndHoldsTheModuleUntilThen) {
  finalReleases = 0;
  auto factory = ClassFactory::Of<Part>();
  ComPtr<IPersist> part;
  ASSERT_EQ(factory.CreateInstance(nullptr, IID_PPV_ARGS(part.Put())), S_OK);
  EXPECT_TRUE(IsModuleLocked());
  part.Reset();
  EXPECT_EQ(finalReleases, 1);

  ComPtr<IDispatch> absent;
  EXPECT_EQ(factory.CreateInstance(nullptr, IID_PPV_ARGS(absent.Put())), E_NOINTERFACE);
  EXPECT_EQ(ClassFactory::Of<Unbuildable>().CreateInstance(nullptr, IID_IUnknown, absent.PutVoid()), E_ACCESSDENIED);
  EXPECT_FALSE(IsModuleLocked());
}

TEST(ComObject, AnAggregatedPartLendsItsInterfacesToTheAggregate) {
  finalReleases = 0;
  auto factory = ClassFactory::Of<Part>();
  const auto outer = MakeObject<Aggregate>();
  ComPtr<IUnknown> inner;
  ComPtr<IPersist> persist;
  EXPECT_EQ(factory.CreateInstance(outer.Get(), IID_PPV_ARGS(persist.Put())), CLASS_E_NOAGGREGATION);
  ASSERT_EQ(factory.CreateInstance(outer.Get(), IID_PPV_ARGS(inner.Put())), S_OK);
  persist = inner.As<IPersist>();
  ASSERT_TRUE(persist);

  EXPECT_EQ(persist.As<IUnknown>().Get(), outer.As<IUnknown>().Get());
  EXPECT_EQ(persist.Detach()->Release(), 1u) << "the interface's reference was the aggregate's";
  inner.Reset();
  EXPECT_EQ(finalReleases, 1);
}

TEST(ComBoundary, SetsTheResultOnEveryPath) {
  LONG status = 7;
  EXPECT_EQ(ReturnStatus(&status, []() -> bool { throw std::bad_alloc(); }), E_OUTOFMEMORY);
  EXPECT_EQ(status, 1);
  status = 0;
  EXPECT_EQ(ReturnOutcome(&status, []() -> LONG { throw std::bad_alloc(); }), E_OUTOFMEMORY);
  EXPECT_EQ(status, 1) << "a failure that threw must not read as success";
  EXPECT_EQ(ReturnOutcome(&status, [] { return 0; }), S_OK);
  EXPECT_EQ(status, 0);

  BSTR text = reinterpret_cast<BSTR>(&status);
  EXPECT_EQ(Return(&text, []() -> Bstr { throw 0; }), E_UNEXPECTED);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(ReturnText(nullptr, "text", CP_UTF8), E_POINTER);
}

}  // namespace
