#include "oauth/http_listener.h"

#include "com/error.h"
#include "com/thread.h"
#include "foundation/code_page.h"
#include "foundation/format.h"

namespace {

// Where the redirect of a native application arrives when the caller names no address (RFC 8252, section 7.3).
constexpr std::string_view kDefaultAddress = "127.0.0.1";
constexpr int kWaitWithoutLimit = -1;

}  // namespace

std::string FormatNativeErrorText(DWORD code) { return FormatNativeError(code); }

void CHttpListener::RecordError() {
  DWORD code = static_cast<DWORD>(WSAGetLastError());
  if (code == 0) code = ::GetLastError();
  if (code != 0) errorCode_ = code;
}

bool CHttpListener::ServerIsFree() {
  if (!server_) {
    ::SetLastError(WSAENOTCONN);
    RecordError();
    return false;
  }
  if (waiting_) {
    // Not recorded: the listener itself is fine, and the wait will report its own outcome.
    ::SetLastError(ERROR_BUSY);
    return false;
  }
  return true;
}

STDMETHODIMP CHttpListener::Create(BSTR IPv4Address, LONG Port, VARIANT_BOOL* pVal) {
  return Return(pVal, [&] {
    if (waiting_) {
      ::SetLastError(ERROR_BUSY);
      return false;
    }
    server_.reset();
    errorCode_ = 0;
    std::string address = BstrToCodePage(IPv4Address, CP_UTF8);
    if (address.empty()) address = kDefaultAddress;
    server_ = CLoopbackHttpServer::Create(address, Port);
    if (!server_) RecordError();
    return static_cast<bool>(server_);
  });
}

STDMETHODIMP CHttpListener::GetRequestUrl(LONG Timeout, VARIANT_BOOL* pVal) {
  return Return(pVal, [&] {
    if (!ServerIsFree()) return false;
    std::string url;
    // A wait that expired, or a browser that went away, leaves the URL empty and is no failure.
    if (server_->ReceiveRequest(url, Timeout) || WSAGetLastError() == WSAETIMEDOUT) return true;
    RecordError();
    return false;
  });
}

STDMETHODIMP CHttpListener::SendResponse(BSTR ResponseCode, BSTR ContentType, BSTR Content, VARIANT_BOOL* pVal) {
  return Return(pVal, [&] {
    if (!ServerIsFree()) return false;
    const bool sent = server_->SendResponse(BstrToCodePage(ResponseCode, CP_ACP), BstrToCodePage(ContentType, CP_UTF8),
                                            BstrToCodePage(Content, CP_UTF8));
    if (!sent) RecordError();
    return sent;
  });
}

STDMETHODIMP CHttpListener::Close() {
  return Guard([&] {
    if (!server_) return;
    server_->Cancel();
    // The background wait lets go of the sockets as soon as it sees the cancellation.
    const std::lock_guard waitHasLetGo(serverInUse_);
    server_->CloseAll();
  });
}

STDMETHODIMP CHttpListener::get_RequestUrl(BSTR* pVal) {
  return Return(pVal, [&] { return CodePageToBstr(server_ ? server_->GetRequestUrl() : std::string(), CP_UTF8); });
}

STDMETHODIMP CHttpListener::get_ListenPort(LONG* pVal) {
  return Return(pVal, [&] { return server_ ? server_->GetPort() : 0; });
}

STDMETHODIMP CHttpListener::GetLastError(BSTR* pVal) {
  return Return(pVal, [&] { return CodePageToBstr(FormatNativeErrorText(errorCode_), CP_UTF8); });
}

STDMETHODIMP CHttpListener::ClearUrl() {
  return Guard([&] {
    if (!server_) return;
    if (waiting_) {
      ::SetLastError(ERROR_BUSY);
      return;
    }
    server_->CloseClient();
  });
}

STDMETHODIMP CHttpListener::BeginGetRequestUrl(VARIANT_BOOL* pVal) {
  return Return(pVal, [&] {
    if (!ServerIsFree()) return false;
    // The sinks receive the listener as a proxy to this apartment, so that their calls on it run here, and it stays
    // valid after the wait's thread has gone.
    ComPtr<IStream> sender;
    ThrowIfFailed(
        CoMarshalInterThreadInterfaceInStream(IID_IHttpListener, static_cast<IHttpListener*>(this), sender.Put()));
    waiting_ = true;
    bool started = false;
    const ScopeExit undo([&] {
      if (started) return;
      waiting_ = false;
      CoReleaseMarshalData(sender.Get());
    });
    started = static_cast<bool>(
        StartWorkerThread([self = ComPtr<CHttpListener>(this), sender] { self->WaitRequestThreadProc(sender); }));
    if (!started) ::SetLastError(ERROR_BUSY);
    return started;
  });
}

void CHttpListener::WaitRequestThreadProc(ComPtr<IStream> marshalledSender) {
  std::string url;
  bool received = false;
  DWORD error = 0;
  {
    // The server is the client's again before the sinks hear of the request, so that they may answer the browser
    // from inside the event.
    const ScopeExit done([this] { waiting_ = false; });
    const std::lock_guard use(serverInUse_);
    // A browser that closed its connection without a request is followed by the next one.
    do {
      received = server_->ReceiveRequest(url, kWaitWithoutLimit);
    } while (!received && WSAGetLastError() == WSAETIMEDOUT);
    if (!received) {
      error = static_cast<DWORD>(WSAGetLastError());
      if (error == 0) error = ::GetLastError();
    }
  }
  ComPtr<IHttpListener> sender;
  CoUnmarshalInterface(marshalledSender.Get(), IID_IHttpListener, sender.PutVoid());
  if (received) {
    Events().Fire_OnRequest(sender.Get(), MultiByteToWString(url, CP_UTF8));
  } else {
    Events().Fire_OnError(sender.Get(), MultiByteToWString(FormatNativeErrorText(error), CP_UTF8));
  }
}
