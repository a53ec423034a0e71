/*
 * Implements the lifetime of an object through its inner IUnknown, from the first reference, taken
 * at birth, to the clean-up and deletion after the last.
 */
#include "com/object.h"

#include "com/boundary.h"

HRESULT ObjectRoot::Publish(IUnknown* outer, REFIID iid, void** result) {
  if (outer) controlling_ = outer;
  const HRESULT outcome = identity_.QueryInterface(iid, result);
  // On success the count of a standalone object goes 1, 2, 1; on failure it goes from 1 to 0.
  identity_.Release();
  return outcome;
}

STDMETHODIMP ObjectRoot::Identity::QueryInterface(REFIID iid, void** result) {
  if (!result) return E_POINTER;
  const IID wanted = AlignedIid(iid);
  IUnknown* const found = wanted == IID_IUnknown ? this : object_.FindInterface(wanted);
  *result = found;
  if (!found) return E_NOINTERFACE;
  // Called through the found interface, so in an aggregate the outer object counts the reference.
  found->AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) ObjectRoot::Identity::AddRef() { return ++references_; }

STDMETHODIMP_(ULONG) ObjectRoot::Identity::Release() {
  if (const ULONG remaining = --references_) return remaining;

  // References taken during the clean-up must neither destroy the object again nor reach a dying aggregate.
  references_ = 1;
  object_.controlling_ = this;
  Guard([this] { object_.FinalRelease(); });
  delete &object_;
  return 0;
}
