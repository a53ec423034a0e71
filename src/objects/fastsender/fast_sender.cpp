#include "objects/fastsender/fast_sender.h"

#include "com/error.h"
#include "com/module.h"
#include "foundation/code_page.h"
#include "foundation/file_handle.h"
#include "foundation/format.h"
#include "foundation/safe_array.h"
#include "foundation/text.h"

namespace {

constexpr UINT kAnsi = CP_ACP;

std::string Cut(std::string text, size_t bound) {
  if (text.size() > bound) text.resize(bound);
  return text;
}

// The envelope addresses go in UTF-8, the form in which an address that is not ASCII travels (RFC 6531, section
// 3.3); through the ANSI code page its letters would become other letters or '?', and the job another mailbox.
constexpr UINT kEnvelope = CP_UTF8;

std::string Envelope(const std::string& text, size_t bound) {
  return std::string(CutAtCharacter(text, bound, kEnvelope));
}

}  // namespace

CFastSender::CFastSender() {
  // The object lives in the multi-threaded apartment, whose threads release it: the last release returns through
  // this module's code while the client's thread may already be unloading it. The module stays for the process.
  HMODULE pinned = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(ThisModule()), &pinned);
}

CFastSender::~CFastSender() = default;

void CFastSender::FinalRelease() { StopAllThreads(); }

// The object is free-threaded: it keeps no pointer that belongs to an apartment (its sinks are in the Global
// Interface Table), so a client in any apartment may call it directly, with no proxy between. That matters for Send,
// which reads the Mail object, an object of the caller's apartment, through some thirty calls.
IUnknown* CFastSender::FindInterface(REFIID iid) {
  if (iid != IID_IMarshal) return EventSource::FindInterface(iid);
  std::call_once(marshalerMade_, [&] { (void)CoCreateFreeThreadedMarshaler(&ControllingUnknown(), marshaler_.Put()); });
  if (!marshaler_) return nullptr;
  ComPtr<IMarshal> marshal;
  if (FAILED(marshaler_->QueryInterface(IID_PPV_ARGS(marshal.Put())))) return nullptr;
  return marshal.Get();
}

// ---- Jobs

HRESULT CFastSender::BuildJob(IMail* mail, FastSendJob& job, LONG key, BSTR parameter, bool withContent,
                              const std::string* pickupPath) {
  if (!mail) return 1;
  job = FastSendJob();
  if (pickupPath) job.PickupPath = *pickupPath;
  job.nKey = key;

  // A getter that fails leaves its field empty or 0.
  auto text = [&](HRESULT (STDMETHODCALLTYPE IMail::*getter)(BSTR*), UINT codePage) {
    BSTR value = nullptr;
    (void)(mail->*getter)(&value);
    const Bstr owned = Bstr::Adopt(value);
    return BstrToCodePage(owned.Get(), codePage);
  };
  auto number = [&](HRESULT (STDMETHODCALLTYPE IMail::*getter)(LONG*)) {
    LONG value = 0;
    return SUCCEEDED((mail->*getter)(&value)) ? static_cast<int32_t>(value) : 0;
  };
  auto flag = [&](HRESULT (STDMETHODCALLTYPE IMail::*getter)(VARIANT_BOOL*), int32_t failed) {
    VARIANT_BOOL value = VARIANT_FALSE;
    if (FAILED((mail->*getter)(&value))) return failed;
    return value == VARIANT_TRUE ? 1 : 0;
  };

  job.ServerAddr = Cut(text(&IMail::get_ServerAddr, kAnsi), JobBound::Host);
  job.ServerPort = number(&IMail::get_ServerPort);
  job.Protocol = number(&IMail::get_Protocol);
  job.ConnectType = number(&IMail::get_ConnectType);
  job.WrapEmailAddr = number(&IMail::get_WrapEmailAddr);
  job.LogLevel = number(&IMail::get_LogLevel);
  job.SSL_ignorecerterror = number(&IMail::get_SSL_ignorecerterror);
  job.PIPELINING = flag(&IMail::get_PIPELINING, 0);
  job.SaveCopy = flag(&IMail::get_SaveCopy, 1);
  job.IPv6Policy = number(&IMail::get_IPv6Policy);
  job.Timeout = number(&IMail::get_Timeout);
  job.UserName = Cut(text(&IMail::get_UserName, kAnsi), JobBound::Host);
  job.Password = text(&IMail::get_Password, CP_UTF8);
  job.EWSImpersonatedUser = Cut(text(&IMail::get_EWSImpersonatedUser, kAnsi), JobBound::Name);
  job.AuthType = number(&IMail::get_AuthType);
  job.LogFileName = Cut(text(&IMail::get_LogFileName, CP_UTF8), JobBound::Name);
  job.sender = Envelope(text(&IMail::GetSenderAddr, kEnvelope), JobBound::Name);
  job.LocalIP = Cut(text(&IMail::get_LocalIP, kAnsi), JobBound::LocalIP);
  job.recipients = text(&IMail::GetAllRecipients, kEnvelope);
  job.LocalIP6 = text(&IMail::get_LocalIP6, kAnsi);
  job.SocksProxyServer = Cut(text(&IMail::get_SocksProxyServer, kAnsi), JobBound::Name);
  job.SocksProxyUser = Cut(text(&IMail::get_SocksProxyUser, kAnsi), JobBound::Name);
  job.SocksProxyPassword = Cut(text(&IMail::get_SocksProxyPassword, kAnsi), JobBound::Name);
  job.SocksProxyPort = number(&IMail::get_SocksProxyPort);
  job.ProxyProtocol = number(&IMail::get_ProxyProtocol);
  job.DeliveryNotification = number(&IMail::get_DeliveryNotification);
  job.IgnoreDeliveryNotificationError = number(&IMail::get_IgnoreDeliveryNotificationError);
  job.DnsServerIP = Cut(text(&IMail::get_DnsServerIP, kAnsi), JobBound::DnsServerIP);
  job.Alias = Cut(text(&IMail::get_Alias, CP_UTF8), JobBound::Host);
  job.Drafts = Cut(text(&IMail::get_Drafts, CP_UTF8), JobBound::Host);

  if (parameter) job.tParam = Bstr(BstrView(parameter));

  if (withContent) {
    // The built bytes as they are: a trip through a BSTR and back would damage 8-bit text that the ANSI code page
    // cannot carry.
    Variant chunk;
    const HRESULT built = mail->GetEmailChunk(chunk.Put());
    if (built == DISP_E_EXCEPTION) return DISP_E_EXCEPTION;
    if (built != S_OK) return 1;
    std::optional<std::string> content = SafeArrayToBytes(chunk);
    if (!content) return 1;
    job.content = std::move(*content);
  }
  return 0;
}

HRESULT CFastSender::PassOnBuildFailure(IMail* mail) {
  // The Mail object's rich error, which does not always cross the apartments between it and the caller; its own last
  // error then.
  ComPtr<IErrorInfo> info;
  Bstr description;
  if (GetErrorInfo(0, info.Put()) == S_OK && info) info->GetDescription(description.Put());
  if (description.View().empty()) mail->GetLastErrDescription(description.Put());
  constexpr std::string_view kPrefix = "Failed to generate message content; ";
  std::string text = WStringToMultiByte(description.View(), kAnsi);
  if (!text.starts_with(kPrefix)) text.insert(0, kPrefix);
  return RaiseRichError(CLSID_FastSender, IID_IFastSender, text);
}

HRESULT CFastSender::QueueFromMail(IMail* mail, LONG key, BSTR parameter, bool withContent,
                                   const std::string* pickupPath, LONG* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = 1;
  try {
    auto job = std::make_unique<FastSendJob>();
    const HRESULT built = BuildJob(mail, *job, key, parameter, withContent, pickupPath);
    if (built == DISP_E_EXCEPTION) return PassOnBuildFailure(mail);
    if (built != 0) return S_OK;
    if (PushJob(std::move(job))) *pVal = 0;
  } catch (...) {
    // Out of memory: the job is not queued.
  }
  return S_OK;
}

STDMETHODIMP CFastSender::Send(IMail* pSmtp, LONG nKey, BSTR tParam, LONG* pVal) {
  return QueueFromMail(pSmtp, nKey, tParam, true, nullptr, pVal);
}

STDMETHODIMP CFastSender::Test(IMail* pSmtp, LONG nKey, BSTR tParam, LONG* pVal) {
  return QueueFromMail(pSmtp, nKey, tParam, false, nullptr, pVal);
}

STDMETHODIMP CFastSender::SendByPickup(BSTR PickupPath, IMail* pSmtp, LONG nKey, BSTR tParam, LONG* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = 1;
  // An empty folder would turn the job into one for the SMTP server.
  if (SysStringLen(PickupPath) == 0) return S_OK;
  std::string path;
  try {
    path = BstrToCodePage(PickupPath, kAnsi);
  } catch (...) {
    return S_OK;
  }
  return QueueFromMail(pSmtp, nKey, tParam, true, &path, pVal);
}

STDMETHODIMP CFastSender::SendEmlFile(BSTR FileName, BSTR senderAddr, BSTR recipientAddrs, LONG nKey, BSTR tParam,
                                      BSTR /*Reserved*/, LONG* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = 1;
  if (!FileName || !senderAddr || !recipientAddrs) return S_OK;
  return Guard([&] {
    std::optional<std::string> content = ReadWholeFile(BstrView(FileName));
    if (!content || content->empty()) return;

    auto job = std::make_unique<FastSendJob>();
    job->ServerPort = 25;
    job->WrapEmailAddr = 1;
    job->Timeout = 60;
    job->sender = Envelope(BstrToCodePage(senderAddr, kEnvelope), JobBound::Name);
    job->recipients = BstrToCodePage(recipientAddrs, kEnvelope);
    job->nKey = nKey;
    if (tParam) job->tParam = Bstr(BstrView(tParam));
    // Sent as it stands, without a look inside.
    job->content = std::move(*content);
    if (PushJob(std::move(job))) *pVal = 0;
  });
}

// ---- Properties and the rest

STDMETHODIMP CFastSender::get_MaxThreads(LONG* pVal) { return ReturnValue(pVal, maxThreads_.load()); }
STDMETHODIMP CFastSender::put_MaxThreads(LONG newVal) {
  maxThreads_.store(newVal > 0 ? newVal : 2);
  return S_OK;
}

STDMETHODIMP CFastSender::GetCurrentThreads(LONG* pVal) {
  return Return(pVal, [&] {
    const std::lock_guard hold(queueLock_);
    return currentWorkers_;
  });
}

STDMETHODIMP CFastSender::GetIdleThreads(LONG* pVal) {
  return Return(pVal, [&] {
    const std::lock_guard hold(queueLock_);
    return idleWorkers_;
  });
}

STDMETHODIMP CFastSender::GetQueuedCount(LONG* pVal) {
  return Return(pVal, [&] {
    const std::lock_guard hold(queueLock_);
    return static_cast<LONG>(queue_.size());
  });
}

STDMETHODIMP CFastSender::ClearQueuedMails() {
  return Guard([&] { FreeQueuedJobs(); });
}

STDMETHODIMP CFastSender::ClearAllMails() {
  return Guard([&] {
    FreeQueuedJobs();
    CloseAllSessions();
  });
}

STDMETHODIMP CFastSender::get_ComputerName(BSTR* pVal) {
  return Return(pVal, [&] {
    const std::lock_guard hold(nameLock_);
    return CodePageToBstr(computerName_, kAnsi);
  });
}

STDMETHODIMP CFastSender::put_ComputerName(BSTR newVal) {
  return Guard([&] {
    std::string name = BstrToCodePage(newVal, kAnsi);
    const std::lock_guard hold(nameLock_);
    computerName_ = std::move(name);
  });
}

STDMETHODIMP CFastSender::LockEvent() {
  return Guard([&] { eventLock_.Hold(CalledFromInsideAnEvent()); });
}

bool CFastSender::CalledFromInsideAnEvent() { return Events().ThreadBeingCalled() == GetCurrentThreadId(); }

STDMETHODIMP CFastSender::UnlockEvent() {
  return Guard([&] { eventLock_.Release(); });
}

STDMETHODIMP CFastSender::Pause() {
  paused_.store(1);
  return S_OK;
}

STDMETHODIMP CFastSender::Resume() {
  const std::lock_guard hold(queueLock_);
  paused_.store(0);
  resumed_.notify_all();
  return S_OK;
}

STDMETHODIMP CFastSender::get_KeepConnection(LONG* pVal) { return ReturnValue(pVal, keepConnection_.load() ? 1 : 0); }
STDMETHODIMP CFastSender::put_KeepConnection(LONG newVal) {
  keepConnection_.store(newVal > 0 ? 1 : 0);
  return S_OK;
}

STDMETHODIMP CFastSender::get_MaxMessagePerConnection(LONG* pVal) {
  return ReturnValue(pVal, maxMessagePerConnection_.load());
}
STDMETHODIMP CFastSender::put_MaxMessagePerConnection(LONG newVal) {
  maxMessagePerConnection_.store(newVal < 0 ? 0 : newVal);
  return S_OK;
}
