// The firing functions of _IFastSenderEvents.
#pragma once

#include "com/connection_point.h"
#include "idl/interfaces.h"

class CProxy_IFastSenderEvents final : public IConnectionPointImplMT {
 public:
  explicit CProxy_IFastSenderEvents(IUnknown& owner)
      : IConnectionPointImplMT(owner, DIID__IFastSenderEvents, FiredFrom::LastingWorkers) {}

  void Fire_OnSent(LONG code, std::wstring_view description, LONG key, std::wstring_view parameter,
                   std::wstring_view sender, std::wstring_view recipients) {
    Fire(1, code, Bstr(description), key, Bstr(parameter), Bstr(sender), Bstr(recipients));
  }
  void Fire_OnConnected(LONG key, std::wstring_view parameter) { Fire(2, key, Bstr(parameter)); }
  void Fire_OnAuthenticated(LONG key, std::wstring_view parameter) { Fire(3, key, Bstr(parameter)); }
  void Fire_OnSending(LONG sent, LONG total, LONG key, std::wstring_view parameter) {
    Fire(4, sent, total, key, Bstr(parameter));
  }

  // A sink may replace any of the values, and the next sink sees what it left.
  void Fire_OnBeforeConnect(Bstr& server, Bstr& user, Bstr& password, LONG& port, VARIANT_BOOL& ssl) {
    Fire(5, Variant::ByReference(server.Address()), Variant::ByReference(user.Address()),
         Variant::ByReference(password.Address()), Variant::ByReference(&port), Variant::ByReference(&ssl));
  }
};
