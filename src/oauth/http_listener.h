// The HttpListener object: the COM face of the loopback server, with which a client receives the redirect of an
// OAuth 2.0 sign-in, either waiting for it or letting a background thread wait and fire OnRequest.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "com/event_source.h"
#include "foundation/winsock.h"
#include "oauth/http_listener_events.h"
#include "oauth/loopback_http_server.h"

class CHttpListener final : public EventSource<IHttpListener, CProxy_IHttpListenerEvents> {
 public:
  STDMETHODIMP Create(BSTR IPv4Address, LONG Port, VARIANT_BOOL* pVal) override;
  STDMETHODIMP GetRequestUrl(LONG Timeout, VARIANT_BOOL* pVal) override;
  STDMETHODIMP SendResponse(BSTR ResponseCode, BSTR ContentType, BSTR Content, VARIANT_BOOL* pVal) override;
  STDMETHODIMP Close() override;
  STDMETHODIMP get_RequestUrl(BSTR* pVal) override;
  STDMETHODIMP get_ListenPort(LONG* pVal) override;
  STDMETHODIMP GetLastError(BSTR* pVal) override;
  STDMETHODIMP ClearUrl() override;
  STDMETHODIMP BeginGetRequestUrl(VARIANT_BOOL* pVal) override;

 private:
  // Keeps the thread's Winsock or Win32 error, if it has one, as the error that GetLastError describes.
  void RecordError();
  // True when there is a server and no background wait is using it; otherwise the thread's last error says why.
  bool ServerIsFree();
  // `sender` is this object as its own apartment hands it out, marshalled for the wait's thread.
  void WaitRequestThreadProc(ComPtr<IStream> sender);

  // Declared first, so that it ends after the server's sockets are closed.
  WinsockUse winsock_;
  std::unique_ptr<CLoopbackHttpServer> server_;
  DWORD errorCode_ = 0;
  // While it is set, the background wait owns the server: only Close and the getters touch it, and the record is
  // neither replaced nor freed.
  std::atomic<bool> waiting_ = false;
  // Held by the background wait while it reads the sockets, so that Close can wait for it to let go.
  std::mutex serverInUse_;
};

// The system's text for a Win32 or Winsock error, then "NativeErrorCode: <code>" and CRLF.
std::string FormatNativeErrorText(DWORD code);
