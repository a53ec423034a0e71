// The firing functions of _IHttpListenerEvents.
#pragma once

#include "com/connection_point.h"
#include "idl/interfaces.h"

class CProxy_IHttpListenerEvents final : public IConnectionPointImplMT {
 public:
  explicit CProxy_IHttpListenerEvents(IUnknown& owner) : IConnectionPointImplMT(owner, DIID__IHttpListenerEvents) {}

  void Fire_OnRequest(IDispatch* sender, std::wstring_view url) { Fire(1, sender, Bstr(url)); }
  void Fire_OnError(IDispatch* sender, std::wstring_view description) { Fire(2, sender, Bstr(description)); }
};
