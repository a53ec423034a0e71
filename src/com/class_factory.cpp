#include "com/class_factory.h"

#include "com/boundary.h"

STDMETHODIMP ClassFactory::QueryInterface(REFIID iid, void** result) {
  return QuerySoleInterface<IClassFactory>(this, iid, result);
}

STDMETHODIMP_(ULONG) ClassFactory::AddRef() {
  LockModule();
  return 2;
}

STDMETHODIMP_(ULONG) ClassFactory::Release() {
  UnlockModule();
  return 1;
}

STDMETHODIMP ClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** result) {
  if (!result) return E_POINTER;
  *result = nullptr;
  // An aggregate controls its part through the IUnknown that does not delegate, and can get it only now.
  if (outer && AlignedIid(iid) != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  return Guard([&] { return create_()->Publish(outer, iid, result); });
}

STDMETHODIMP ClassFactory::LockServer(BOOL lock) {
  lock ? LockModule() : UnlockModule();
  return S_OK;
}
