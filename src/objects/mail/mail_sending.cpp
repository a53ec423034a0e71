// Sending, tests and drafts through the Mail object's session, on the caller's thread or on one worker thread, and
// their end: the kept connection, the last error and the closing events.
//
// One session serves one operation at a time. A worker that outlives the short wait of Terminate keeps the session
// until it sees the abort, so every operation first waits for it, taking incoming calls meanwhile: that worker may be
// delivering an event to the caller's own apartment.
#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "com/error.h"
#include "com/thread.h"
#include "delivery/net/mx_lookup.h"
#include "foundation/code_page.h"
#include "foundation/format.h"
#include "objects/mail/mail.h"

namespace {

// A connection carries at most this many messages before it is ended with QUIT.
constexpr uint32_t kKeepLimit = 20;
// How long Terminate waits for the worker to see the abort.
constexpr DWORD kTerminateWaitMs = 100;
constexpr std::string_view kDraftRefusal = "Only Graph API supports this method!";
constexpr std::string_view kTestRefusal =
    "TestEmailAddr doesn't support Exchange Server Web Service, Graph API or Web Dav!";
constexpr size_t kMaxAddress = 250;

// The Mail object whose worker the calling thread is, and the operation it runs; none on any other thread.
thread_local const void* t_workerOf = nullptr;
thread_local uint64_t t_workerOperation = 0;

LONG ToEventNumber(int64_t value) {
  return static_cast<LONG>(std::clamp<int64_t>(value, 0, std::numeric_limits<LONG>::max()));
}

}  // namespace

// ---- The members

STDMETHODIMP CMail::SendMail(LONG* pVal) {
  return ReturnOutcome(pVal, [&] { return asynchronous_ ? SendMailAsync(Operation::Send) : SendMailSync(); });
}

STDMETHODIMP CMail::TestEmailAddr(LONG* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = 1;
  return Guard([&] {
    // Only an SMTP server can be asked about recipients without a message.
    if (session_.Protocol != static_cast<uint32_t>(DeliveryProtocol::Smtp))
      return RaiseRichError(CLSID_Mail, IID_IMail, kTestRefusal);
    *pVal = asynchronous_ ? SendMailAsync(Operation::Test) : TestEmailAddrSync();
    return S_OK;
  });
}

STDMETHODIMP CMail::SaveAsDraft(LONG* pVal) {
  return ReturnOutcome(pVal, [&] { return asynchronous_ ? SaveAsDraftAsync() : SaveAsDraftSync(); });
}

STDMETHODIMP CMail::Terminate() {
  return Guard([&] {
    bool reported = false;
    {
      const std::lock_guard hold(operationLock_);
      if (workerThreadId_ == kNoWorker) {
        taskCompleted_ = 1;
        return;
      }
      workerThreadId_ = kNoWorker;
      // A worker that has begun to report its outcome is past every abort: its report stands.
      reported = reporting_ == operation_;
      if (!reported) {
        session_.OwnAbortWord().Raise();
        ++operation_;  // The worker's end now belongs to no operation: it fires nothing and writes no result.
      }
    }
    if (!reported) WaitServingCalls(sessionFree_.Get(), kTerminateWaitMs);
    // An event of the worker that is already on its way ends before this returns, so that none comes after; a
    // call from inside that event cannot wait for it.
    if (!CalledFromInsideAnEvent()) {
      while (!WaitServingCalls(eventsQuiet_.Get())) {
      }
    }
    const std::lock_guard hold(operationLock_);
    if (!reported) {
      error_.SetCode(static_cast<LONG>(ResultCode::Terminated));
      error_.SetDescription(std::string(kTerminatedText));
    }
    taskCompleted_ = 1;
  });
}

STDMETHODIMP CMail::Quit() {
  return Guard([&] {
    if (RefusedInsideWorkerEvent("[Quit]")) return;
    WaitForSession();
    session_.Quit();
    keptConnection_ = 0;
  });
}

STDMETHODIMP CMail::Close() {
  return Guard([&] {
    if (RefusedInsideWorkerEvent("[Close]")) return;
    WaitForSession();
    session_.Close();
    keptConnection_ = 0;
  });
}

STDMETHODIMP CMail::SSL_init(LONG* pVal) {
  return Return(pVal, [&] {
    if (session_.TlsUp() && keptConnection_ && keepConnection_) return 0;
    keptConnection_ = 0;
    const bool tryTls = session_.ConnectType == static_cast<uint32_t>(TlsMode::TryTls);
    session_.ConnectType = static_cast<uint32_t>(tryTls ? TlsMode::TryTls : TlsMode::SslAuto);
    return 0;
  });
}

STDMETHODIMP CMail::SSL_uninit() {
  return Guard([&] {
    if (keepConnection_) return;
    keptConnection_ = 0;
    const bool tryTls = session_.ConnectType == static_cast<uint32_t>(TlsMode::TryTls);
    session_.ConnectType = static_cast<uint32_t>(tryTls ? TlsMode::TryTls : TlsMode::Plain);
  });
}

STDMETHODIMP CMail::get_SSL_enabled(LONG* pVal) { return ReturnValue(pVal, session_.TlsUp() ? 1 : 0); }

namespace {

// The mail exchangers of the address's domain, or nothing with the description of the failure.
std::optional<std::vector<std::string>> QueryExchangers(BSTR address, const std::string& dnsServer,
                                                        std::string_view tag, MailErrorState& error) {
  if (!address) return std::nullopt;
  const std::string text = BstrToCodePage(address, CP_ACP);
  if (text.size() > kMaxAddress) return std::nullopt;
  std::vector<std::string> servers;
  DNS_STATUS status = 0;
  if (!GetMxServers(text.c_str(), dnsServer.c_str(), servers, status) && status != 0) {
    error.SetDescription(FormatNativeError(status, tag));
    return std::nullopt;
  }
  return servers;
}

}  // namespace

STDMETHODIMP CMail::GetEmailServer(BSTR EmailAddr, BSTR* pVal) {
  return Return(pVal, [&] {
    const auto servers = QueryExchangers(EmailAddr, session_.DnsServerIP, "[GetEmailServer]", error_);
    return servers && !servers->empty() ? CodePageToBstr(servers->front(), CP_ACP) : Bstr();
  });
}

STDMETHODIMP CMail::GetAllEmailServers(BSTR EmailAddr, BSTR* pVal) {
  return Return(pVal, [&] {
    const auto servers = QueryExchangers(EmailAddr, session_.DnsServerIP, "[GetAllEmailServers]", error_);
    if (!servers) return Bstr();
    std::string joined;
    for (const std::string& server : *servers)
      joined.append(joined.empty() ? "" : ";").append(server);
    return CodePageToBstr(joined, CP_ACP);
  });
}

// ---- Shared steps

void CMail::ClearErrorState() {
  error_.SetCode(0);
  error_.SetDescription({});
  session_.ClearErrorText();
}

void CMail::KeepFailure() {
  error_.SetDescription(session_.GetErrorDescription());
  error_.SetCode(static_cast<LONG>(session_.GetErrorCode()));
}

void CMail::WaitForSession() {
  // A free session is the common case: no wait, and no apartment's messages taken meanwhile.
  if (!sessionBusy_.load()) return;
  while (!WaitServingCalls(sessionFree_.Get())) {
  }
}

bool CMail::CalledFromInsideAnEvent() {
  if (t_workerOf == this || Events().ThreadBeingCalled() == GetCurrentThreadId()) return true;
  // A sink may call through another apartment, as when the object lives in one that the client reaches through a
  // proxy. Such a call carries the logical thread of the worker that fired the event.
  GUID caller{};
  if (FAILED(CoGetCurrentLogicalThreadId(&caller))) return false;
  const std::lock_guard hold(operationLock_);
  return workerEvents_ > 0 && caller == workerThread_;
}

bool CMail::RefusedInsideWorkerEvent(std::string_view tag) {
  // The worker gives the session back only once the event has returned: waiting for it here would never end.
  if (!sessionBusy_.load() || !CalledFromInsideAnEvent()) return false;
  error_.SetDescription(FormatNativeError(ERROR_BUSY, tag));
  return true;
}

uint64_t CMail::BeginOnCallersThread(std::string_view tag) {
  if (runningOnCaller_) {
    // A sink that sends again from inside an event of this object's send would break into its dialogue.
    error_.SetDescription(FormatNativeError(ERROR_BUSY, tag));
    return 0;
  }
  if (RefusedInsideWorkerEvent(tag)) return 0;
  WaitForSession();
  // Events of this operation come from this thread even when it is a worker of the object.
  callerWasWorkerOf_ = std::exchange(t_workerOf, nullptr);
  const std::lock_guard hold(operationLock_);
  workerThreadId_ = kNoWorker;
  session_.SetAbortWord(nullptr);
  session_.OwnAbortWord().Clear();
  taskCompleted_ = 0;
  runningOnCaller_ = true;
  return ++operation_;
}

void CMail::EndOnCallersThread(uint64_t id) {
  runningOnCaller_ = false;
  t_workerOf = std::exchange(callerWasWorkerOf_, nullptr);
  // A sink may have started the next operation from inside the closing events; that one is not over.
  const std::lock_guard hold(operationLock_);
  if (operation_ == id) taskCompleted_ = 1;
}

void CMail::CompleteSend() {
  if (session_.Protocol != static_cast<uint32_t>(DeliveryProtocol::Smtp)) return;
  if (keepConnection_ && session_.MessageCount() < kKeepLimit) {
    // A refused RSET leaves the connection open but not kept; the next send connects anew.
    if (session_.ResetOrOweIt()) keptConnection_ = 1;
  } else {
    session_.Quit();
  }
}

void CMail::FireFailure() {
  // From the Mail's own error state: the session may still count as terminated from an operation before this one,
  // and would hold its events back.
  OnError(static_cast<int>(error_.Code()), error_.Description());
  OnClosed();
}

void CMail::RefuseDraft() {
  session_.SetFailure(ResultCode::Connection, {}, kDraftRefusal);
  error_.SetCode(static_cast<LONG>(ResultCode::Connection));
  error_.SetDescription(std::string(kDraftRefusal));
}

// ---- On the caller's thread

template <typename Dialogue>
LONG CMail::OnCallersThread(std::string_view tag, Dialogue&& dialogue) {
  const uint64_t id = BeginOnCallersThread(tag);
  if (!id) return 1;
  const ScopeExit done([&] { EndOnCallersThread(id); });
  ClearErrorState();
  return dialogue();
}

LONG CMail::EndDialogue(bool succeeded) {
  if (!succeeded) {
    KeepFailure();
    session_.Close();
  }
  // The dialogue is over before the closing events fire, so that a sink may send again from inside them.
  runningOnCaller_ = false;
  if (succeeded) {
    session_.FireClosed();
  } else {
    session_.FireError();
  }
  return succeeded ? 0 : 1;
}

LONG CMail::SendMailSync() {
  return OnCallersThread("[SendMail]", [&] {
    if (!keepConnection_) keptConnection_ = 0;
    const bool kept = keptConnection_.exchange(0) != 0;
    const bool sent = session_.SendMessage(message_, !kept);
    if (sent) CompleteSend();
    return EndDialogue(sent);
  });
}

LONG CMail::TestEmailAddrSync() {
  return OnCallersThread("[TestEmailAddr]", [&] {
    keptConnection_ = 0;
    const bool tested = session_.TestRecipients(message_);
    // A test on the caller's thread never keeps its connection.
    if (tested) {
      session_.Quit();
      session_.Close();
    }
    return EndDialogue(tested);
  });
}

LONG CMail::SaveAsDraftSync() {
  return OnCallersThread("[SaveAsDraft]", [&]() -> LONG {
    keptConnection_ = 0;
    if (session_.Protocol != static_cast<uint32_t>(DeliveryProtocol::MsGraph)) {
      RefuseDraft();
      runningOnCaller_ = false;
      FireFailure();
      return 1;
    }
    return EndDialogue(session_.SaveAsDraft(message_));
  });
}

// ---- On the worker

LONG CMail::SendMailAsync(Operation operation) {
  return StartWorker(operation, operation == Operation::Test ? "[TestEmailAddr]" : "[SendMail]");
}

LONG CMail::SaveAsDraftAsync() { return StartWorker(Operation::Draft, "[SaveAsDraft]"); }

LONG CMail::StartWorker(Operation operation, std::string_view tag) {
  if (runningOnCaller_) {
    error_.SetDescription(FormatNativeError(ERROR_BUSY, tag));
    return 1;
  }
  if (RefusedInsideWorkerEvent(tag)) return 1;
  Terminate();
  WaitForSession();
  uint64_t id = 0;
  {
    const std::lock_guard hold(operationLock_);
    id = ++operation_;
    session_.SetAbortWord(&session_.OwnAbortWord());
    session_.OwnAbortWord().Clear();
    ClearErrorState();
    taskCompleted_ = 0;
    sessionBusy_.store(true);
    ResetEvent(sessionFree_.Get());
  }
  // The worker's reference keeps the object alive until the worker has ended.
  ComPtr<IMail> self(static_cast<IMail*>(this));
  const UniqueKernelHandle thread = StartWorkerThread([this, self, operation, id] { RunWorker(operation, id); });
  if (!thread) {
    const DWORD failure = ::GetLastError();
    const std::lock_guard hold(operationLock_);
    session_.SetAbortWord(nullptr);
    error_.SetDescription(FormatNativeError(failure, tag));
    taskCompleted_ = 1;
    sessionBusy_.store(false);
    SetEvent(sessionFree_.Get());
    return 1;
  }
  // The worker may have ended already; its id then stays with an operation that is over, which Terminate treats as
  // a worker that is gone.
  const std::lock_guard hold(operationLock_);
  if (operation_ == id && !taskCompleted_) workerThreadId_ = GetThreadId(thread.Get());
  return 0;
}

void CMail::RunWorker(Operation operation, uint64_t id) {
  t_workerOf = this;
  t_workerOperation = id;
  GUID logicalThread{};
  if (SUCCEEDED(CoGetCurrentLogicalThreadId(&logicalThread))) {
    const std::lock_guard hold(operationLock_);
    if (operation_ == id) workerThread_ = logicalThread;
  }
  bool succeeded = false;
  {
    // Whatever happens in the session, it is given back.
    const ScopeExit release([&] {
      session_.SetAbortWord(nullptr);
      sessionBusy_.store(false);
      SetEvent(sessionFree_.Get());
    });
    succeeded = operation == Operation::Draft ? SaveAsDraftThreadProc(id) : SendMailThreadProc(operation, id);
  }

  // The session is free from here on, so a sink may start the next operation from inside these events. From here
  // the operation can no longer be terminated: Terminate waits for these events instead, and leaves the outcome.
  bool current = false;
  {
    const std::lock_guard hold(operationLock_);
    current = operation_ == id;
    if (current) {
      reporting_ = id;
      if (workerEvents_++ == 0) ResetEvent(eventsQuiet_.Get());
    }
  }
  if (current) {
    const ScopeExit done([&] { EndWorkerEvent(); });
    if (succeeded) {
      OnClosed();
    } else {
      FireFailure();
    }
  }
  const std::lock_guard hold(operationLock_);
  if (operation_ != id) return;
  taskCompleted_ = 1;
  workerThreadId_ = kNoWorker;
}

bool CMail::SendMailThreadProc(Operation operation, uint64_t id) {
  const bool kept = keptConnection_.exchange(0) != 0;
  const bool succeeded =
      operation == Operation::Test ? session_.TestRecipients(message_) : session_.SendMessage(message_, !kept);
  if (!succeeded) return KeepWorkerFailure(id);
  CompleteSend();
  return true;
}

bool CMail::SaveAsDraftThreadProc(uint64_t id) {
  keptConnection_ = 0;
  if (session_.Protocol != static_cast<uint32_t>(DeliveryProtocol::MsGraph)) {
    // A refused draft never reaches the connection.
    const std::lock_guard hold(operationLock_);
    if (operation_ == id) RefuseDraft();
    return false;
  }
  return session_.SaveAsDraft(message_) || KeepWorkerFailure(id);
}

bool CMail::KeepWorkerFailure(uint64_t id) {
  {
    // Seeing the abort writes a log line, which is an event: never under the lock.
    const bool aborted = session_.IsTerminated();
    const std::lock_guard hold(operationLock_);
    if (operation_ == id && !aborted) KeepFailure();
  }
  session_.Close();
  return false;
}

// ---- Events: what the session reports

template <typename Fire>
void CMail::Relay(Fire&& fire) {
  if (t_workerOf != this) {
    fire();
    return;
  }
  {
    // A worker whose operation was terminated or superseded still writes its last log lines, but nothing more
    // reaches the sinks; Terminate waits for an event that began before it.
    const std::lock_guard hold(operationLock_);
    if (t_workerOperation != operation_.load()) return;
    if (workerEvents_++ == 0) ResetEvent(eventsQuiet_.Get());
  }
  const ScopeExit done([&] { EndWorkerEvent(); });
  fire();
}

void CMail::EndWorkerEvent() {
  const std::lock_guard hold(operationLock_);
  if (--workerEvents_ == 0) SetEvent(eventsQuiet_.Get());
}

void CMail::OnConnected() {
  Relay([&] { Events().Fire_OnConnected(); });
}

void CMail::OnAuthenticated() {
  Relay([&] { Events().Fire_OnAuthenticated(); });
}

void CMail::OnSending(int64_t sent, int64_t total) {
  Relay([&] { Events().Fire_OnSending(ToEventNumber(sent), ToEventNumber(total)); });
}

void CMail::OnSendCommand(std::string_view text) {
  if (rawModeEnable_) Relay([&] { Events().Fire_OnSendCommand(MultiByteToWString(text, CP_UTF8)); });
}

void CMail::OnServerRespond(std::string_view text) {
  if (rawModeEnable_) Relay([&] { Events().Fire_OnServerRespond(MultiByteToWString(text, CP_UTF8)); });
}

void CMail::OnWriteLog(std::string_view text) {
  if (TakesLog()) Relay([&] { Events().Fire_OnWriteLog(MultiByteToWString(text, CP_UTF8)); });
}

bool CMail::TakesLog() const { return Events().HasSinks(); }

void CMail::OnError(int code, std::string_view description) {
  Relay([&] { Events().Fire_OnError(code, MultiByteToWString(description, DescriptionCodePage(description))); });
}

void CMail::OnClosed() {
  Relay([&] { Events().Fire_OnClosed(); });
}
