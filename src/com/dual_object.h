// An object with a dual interface: its IDispatch is driven by the registered type library.
#pragma once

#include "com/boundary.h"
#include "com/object.h"
#include "com/type_library.h"

// Answers the four IDispatch methods from the type information of `Interface`, so a derived class
// implements only the interface's own members. `Interface` must itself derive from IDispatch.
template <typename Interface, typename... More>
class DualObject : public ComObject<Interface, More...> {
 public:
  STDMETHODIMP GetTypeInfoCount(UINT* count) final {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
  }

  STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** info) final {
    if (!info) return E_POINTER;
    *info = nullptr;
    // One type description exists, at index 0; any other index leaves NULL in `info`.
    return index == 0 ? Return(info, TypeInfo) : DISP_E_BADINDEX;
  }

  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) final {
    if (!names || !ids) return E_POINTER;
    return Guard([&] { return TypeInfo()->GetIDsOfNames(names, count, ids); });
  }

  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* arguments, VARIANT* result, EXCEPINFO* exception,
                      UINT* badArgument) final {
    if (!arguments) return E_POINTER;
    return Guard([&] {
      // The type information calls through the vtable it describes, so it must get the `Interface`
      // pointer and not one to another base.
      return TypeInfo()->Invoke(static_cast<Interface*>(this), id, flags, arguments, result, exception, badArgument);
    });
  }

 protected:
  IUnknown* FindInterface(REFIID iid) override {
    // ComObject compares identifiers exactly and would not find IDispatch, which is only a base of
    // `Interface`.
    return ComObject<Interface, More...>::FindInterface(iid == IID_IDispatch ? __uuidof(Interface) : iid);
  }

 private:
  static ComPtr<ITypeInfo> TypeInfo() { return OwnTypeInfo(__uuidof(Interface)); }
};
