// The class object of one coclass.
#pragma once

#include "com/object.h"

// Class factories are static and live as long as the DLL, which every reference to one keeps loaded.
class ClassFactory final : public IClassFactory {
 public:
  template <typename Class>
  static constexpr ClassFactory Of() {
    return ClassFactory([]() -> ObjectRoot* { return new Class; });
  }

  STDMETHODIMP QueryInterface(REFIID iid, void** result) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** result) override;
  STDMETHODIMP LockServer(BOOL lock) override;

 private:
  using Creator = ObjectRoot* (*)();

  constexpr explicit ClassFactory(Creator create) : create_(create) {}

  Creator create_;
};
