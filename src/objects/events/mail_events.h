// The firing functions of _IMailEvents.
#pragma once

#include "com/connection_point.h"
#include "idl/interfaces.h"

class CProxy_IMailEvents final : public IConnectionPointImplMT {
 public:
  explicit CProxy_IMailEvents(IUnknown& owner) : IConnectionPointImplMT(owner, DIID__IMailEvents) {}

  void Fire_OnClosed() { Fire(1); }
  void Fire_OnSending(LONG sent, LONG total) { Fire(2, sent, total); }
  void Fire_OnError(LONG code, std::wstring_view description) { Fire(3, code, Bstr(description)); }
  void Fire_OnConnected() { Fire(4); }
  void Fire_OnAuthenticated() { Fire(5); }
  void Fire_OnSendCommand(std::wstring_view command) { Fire(6, Bstr(command)); }
  void Fire_OnServerRespond(std::wstring_view response) { Fire(7, Bstr(response)); }
  void Fire_OnWriteLog(std::wstring_view text) { Fire(8, Bstr(text)); }
};
