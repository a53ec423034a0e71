#include "objects/fastsender/fast_sender.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "com/error.h"
#include "com/module.h"
#include "com/thread.h"
#include "foundation/code_page.h"
#include "foundation/file_handle.h"
#include "foundation/format.h"
#include "foundation/safe_array.h"
#include "foundation/text.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr UINT kAnsi = CP_ACP;
// Idle workers beyond this many end after a while without work.
constexpr LONG kIdleWorkersKept = 3;
constexpr auto kIdleLifetime = 20000ms;
constexpr int64_t kKeptSessionLifetime = 45;  // seconds
constexpr size_t kMaxKeptSessions = 512;
constexpr uint32_t kEvictionTimeout = 10000;  // ms
constexpr int kThreadStartAttempts = 4;

LONG Clamp(int64_t value) { return static_cast<LONG>(std::clamp<int64_t>(value, 0, 0x7fffffff)); }

std::string Cut(std::string text, size_t bound) {
  if (text.size() > bound) text.resize(bound);
  return text;
}

// The domain of the job's first recipient, or empty when it has none.
std::string FirstRecipientDomain(std::string_view recipients) {
  const std::string_view first = recipients.substr(0, recipients.find(';'));
  const size_t at = first.rfind('@');
  if (at == std::string_view::npos) return {};
  return std::string(Trimmed(first.substr(at + 1)));
}

// Everything besides the server and the user that decides what a connection is: a kept one serves a job only when
// the job would have made it the same way, so that a job that asks for TLS never rides a clear connection, nor a
// wrong password an earlier login.
std::string ConnectionKey(const FastSendJob& job) {
  const bool direct = job.ServerAddr.empty();
  std::string key = FormatString("%d|%d|%d|%d|%d|%d|", job.ServerPort, job.ConnectType, job.SSL_ignorecerterror,
                                 job.SocksProxyPort, job.ProxyProtocol, job.IPv6Policy);
  for (const std::string* text : {&job.SocksProxyServer, &job.SocksProxyUser, &job.SocksProxyPassword, &job.LocalIP,
                                  &job.LocalIP6, &job.DnsServerIP}) {
    key.append(std::to_string(text->size())).append(":").append(*text);
  }
  // Direct delivery logs in nowhere.
  const std::string& password = direct ? std::string() : job.Password;
  key.append(std::to_string(password.size())).append(":").append(password);
  return key;
}

}  // namespace

EventLock::EventLock() : quiet_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {
  if (!quiet_) throw std::bad_alloc();
}

bool EventLock::Enter(const std::atomic<uint32_t>& stop) {
  std::unique_lock hold(lock_);
  const DWORD self = GetCurrentThreadId();
  if (firingThread_ == self) {
    ++firingDepth_;
    return true;
  }
  changed_.wait(hold, [&] { return (firingThread_ == 0 && clientHolds_ == 0) || stop.load() != 0; });
  if (stop.load() != 0) return false;
  firingThread_ = self;
  firingDepth_ = 1;
  ResetEvent(quiet_.Get());
  return true;
}

void EventLock::Leave() {
  const std::lock_guard hold(lock_);
  if (--firingDepth_ > 0) return;
  firingThread_ = 0;
  SetEvent(quiet_.Get());
  changed_.notify_all();
}

void EventLock::Hold(bool insideEvent) {
  const DWORD self = GetCurrentThreadId();
  for (;;) {
    {
      const std::lock_guard hold(lock_);
      // A sink that locks from inside an event must not wait for that event to end: it runs on the firing thread
      // itself, or in a single-threaded apartment that the firing thread is calling.
      if (firingThread_ == 0 || firingThread_ == self || insideEvent) {
        ++clientHolds_;
        return;
      }
    }
    // The event is reset under the lock when a firing begins, so a firing that ended meanwhile is not missed.
    WaitServingCalls(quiet_.Get());
  }
}

void EventLock::Release() {
  const std::lock_guard hold(lock_);
  if (clientHolds_ == 0) return;
  if (--clientHolds_ == 0) changed_.notify_all();
}

void EventLock::WakeAll() {
  const std::lock_guard hold(lock_);
  changed_.notify_all();
}

// Relays one job's session events to the FastSender's sinks with the job's key and parameter.
class CFastSender::JobListener final : public SessionListener {
 public:
  JobListener(CFastSender& owner, const FastSendJob& job, const AbortWord& abort)
      : owner_(owner), job_(job), abort_(abort) {}

  void OnConnected() override {
    owner_.FireLocked(abort_, [&](auto& events) { events.Fire_OnConnected(job_.nKey, job_.tParam.View()); });
  }
  void OnAuthenticated() override {
    owner_.FireLocked(abort_, [&](auto& events) { events.Fire_OnAuthenticated(job_.nKey, job_.tParam.View()); });
  }
  void OnSending(int64_t sent, int64_t total) override {
    owner_.FireLocked(
        abort_, [&](auto& events) { events.Fire_OnSending(Clamp(sent), Clamp(total), job_.nKey, job_.tParam.View()); });
  }
  void OnBeforeConnect(ConnectTarget& target) override {
    if (!owner_.Events().HasSinks()) return;
    const std::wstring server = MultiByteToWString(target.server, CP_UTF8);
    const std::wstring user = MultiByteToWString(target.user, CP_UTF8);
    const std::wstring password = MultiByteToWString(target.password, CP_UTF8);
    Bstr serverText(server), userText(user), passwordText(password);
    LONG port = static_cast<LONG>(target.port);
    VARIANT_BOOL ssl = target.ssl ? VARIANT_TRUE : VARIANT_FALSE;
    owner_.FireLocked(
        abort_, [&](auto& events) { events.Fire_OnBeforeConnect(serverText, userText, passwordText, port, ssl); });
    // Only what a sink replaced goes back, so that a text the conversion cannot carry stays as it was.
    if (serverText.View() != server) target.server = WStringToMultiByte(serverText.View(), CP_UTF8);
    if (userText.View() != user) target.user = WStringToMultiByte(userText.View(), CP_UTF8);
    if (passwordText.View() != password) target.password = WStringToMultiByte(passwordText.View(), CP_UTF8);
    target.port = static_cast<uint32_t>(port);
    target.ssl = ssl != VARIANT_FALSE;
  }

 private:
  CFastSender& owner_;
  const FastSendJob& job_;
  const AbortWord& abort_;
};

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
  job.sender = Cut(text(&IMail::GetSenderAddr, kAnsi), JobBound::Name);
  job.LocalIP = Cut(text(&IMail::get_LocalIP, kAnsi), JobBound::LocalIP);
  job.recipients = text(&IMail::GetAllRecipients, kAnsi);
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
    job->sender = Cut(BstrToCodePage(senderAddr, kAnsi), JobBound::Name);
    job->recipients = BstrToCodePage(recipientAddrs, kAnsi);
    job->nKey = nKey;
    if (tParam) job->tParam = Bstr(BstrView(tParam));
    // Sent as it stands, without a look inside.
    job->content = std::move(*content);
    if (PushJob(std::move(job))) *pVal = 0;
  });
}

bool CFastSender::PushJob(Job job) {
  std::unique_lock lock(queueLock_);
  queue_.push_back(std::move(job));
  FastSendJob* const pushed = queue_.back().get();
  jobArrived_.notify_one();
  if (StartWorkerIfNeeded(lock)) return true;
  // No worker runs and none could be started: the job would wait for ever, so it is taken back.
  if (currentWorkers_ > 0) return true;
  const auto found =
      std::find_if(queue_.begin(), queue_.end(), [&](const Job& queued) { return queued.get() == pushed; });
  if (found == queue_.end()) return true;  // a worker that has ended since took it
  queue_.erase(found);
  return false;
}

bool CFastSender::StartWorkerIfNeeded(std::unique_lock<std::mutex>& lock) {
  // The handles of workers that have ended.
  std::erase_if(threads_,
                [](const UniqueKernelHandle& thread) { return WaitForSingleObject(thread.Get(), 0) == WAIT_OBJECT_0; });
  if (currentWorkers_ >= maxThreads_.load() || static_cast<LONG>(queue_.size()) <= idleWorkers_) return true;
  // The worker counts from here on, so that concurrent pushes never start more than MaxThreads.
  ++currentWorkers_;
  lock.unlock();
  for (int attempt = 0; attempt < kThreadStartAttempts; ++attempt) {
    if (attempt > 0) Sleep(10);
    // The worker owns a reference on the object and gives it up when it ends.
    ComPtr<CFastSender> self(this);
    UniqueKernelHandle thread = StartWorkerThread([self] { self->WorkerThreadProc(); });
    if (thread) {
      lock.lock();
      threads_.push_back(std::move(thread));
      return true;
    }
  }
  lock.lock();
  --currentWorkers_;
  return false;
}

CFastSender::Job CFastSender::PopJob() {
  if (queue_.empty()) return nullptr;
  Job first = std::move(queue_.front());
  queue_.pop_front();
  return first;
}

void CFastSender::FreeQueuedJobs() {
  std::deque<Job> freed;
  {
    const std::lock_guard hold(queueLock_);
    freed.swap(queue_);
  }
}

// ---- Workers

void CFastSender::WorkerThreadProc() {
  // The worker's own abort word, which StopAllThreads sets: a worker that outlives a stop (the one whose event the
  // stop came from) still sees it, after the object has been made ready for new work.
  AbortWord abort{0};
  const ScopeExit forget([&] {
    const std::lock_guard hold(queueLock_);
    std::erase(aborts_, &abort);
  });
  auto idleSince = Clock::now();
  std::unique_lock lock(queueLock_);
  aborts_.push_back(&abort);
  for (;;) {
    ++idleWorkers_;
    Job job;
    bool swept = false;
    Clock::duration untilStale = kIdleLifetime;
    while (!job) {
      const bool stopping = abort.load() != 0;
      if (!stopping && (job = PopJob())) break;
      const auto now = Clock::now();
      if (stopping || (now - idleSince > kIdleLifetime && idleWorkers_ > kIdleWorkersKept)) {
        --idleWorkers_;
        --currentWorkers_;
        return;
      }
      if (now - idleSince > kIdleLifetime) idleSince = now;
      if (!swept) {
        lock.unlock();
        untilStale = DropStaleSessions();
        lock.lock();
        swept = true;
        continue;
      }
      // Asleep until a job comes, the idle time is up or a kept session turns stale.
      jobArrived_.wait_for(lock, std::min<Clock::duration>(untilStale, idleSince + kIdleLifetime - now + 1ms));
      swept = false;
    }
    --idleWorkers_;
    lock.unlock();
    try {
      Deliver(*job, abort);
    } catch (...) {
      // Out of memory in the middle of a job: the worker lives on for the next one.
    }
    job.reset();
    idleSince = Clock::now();
    lock.lock();
  }
}

void CFastSender::Deliver(FastSendJob& job, AbortWord& abort) {
  KeptSession kept;
  try {
    kept = AcquireSession(job);
  } catch (...) {
  }
  if (!kept.session) {
    FireLocked(abort, [&](auto& events) {
      events.Fire_OnSent(static_cast<LONG>(ResultCode::Data), L"Failed to create a delivery session; out of memory.",
                         job.nKey, job.tParam.View(), MultiByteToWString(job.sender, kAnsi),
                         MultiByteToWString(job.recipients, kAnsi));
    });
    return;
  }
  CSmtp& session = *kept.session;
  session.Protocol = static_cast<uint32_t>(job.Protocol);
  JobListener listener(*this, job, abort);
  session.Attach(&listener, &abort);
  {
    const std::lock_guard hold(nameLock_);
    session.ComputerName = computerName_;
  }

  const bool sent = session.SendJob(job);

  {
    std::unique_lock lock(queueLock_);
    resumed_.wait(lock, [&] { return paused_.load() == 0 || abort.load() != 0; });
  }
  if (abort.load() == 0) {
    const ResultCode code = session.GetErrorCode();
    const std::string description =
        sent && code == ResultCode::Success ? session.CurrentHost() : session.GetErrorDescription();
    FireLocked(abort, [&](auto& events) {
      events.Fire_OnSent(static_cast<LONG>(code), MultiByteToWString(description, kAnsi), job.nKey, job.tParam.View(),
                         MultiByteToWString(job.sender, kAnsi), MultiByteToWString(job.recipients, kAnsi));
    });
  }

  session.Detach();
  // An aborted job leaves nothing open behind it.
  if (abort.load() != 0) return;
  EndOrKeepConnection(session);
  ReleaseSession(std::move(kept));
}

void CFastSender::EndOrKeepConnection(CSmtp& session) {
  // A connection whose last read or write went wrong may still carry a late reply, which the next message would
  // take for its own; it is closed without a further word.
  const bool keep = keepConnection_.load() != 0
                    && static_cast<int64_t>(session.MessageCount()) < maxMessagePerConnection_.load()
                    && session.GetErrorCode() != ResultCode::Authentication;
  if (session.ConnectionBroken()) {
    session.Close();
  } else if (session.ConnectionOpen() == 0 || !keep) {
    if (session.IsConnected()) session.Quit();
    session.Close();
  } else if (!session.Reset()) {
    session.Close();
  }
}

// ---- Kept sessions

CFastSender::KeptSession CFastSender::AcquireSession(const FastSendJob& job) {
  KeptSession fresh{std::make_unique<CSmtp>(), ConnectionKey(job)};
  if (keepConnection_.load() == 0 || job.Protocol != 0 || !job.PickupPath.empty()) return fresh;

  const bool direct = job.ServerAddr.empty();
  const std::string domain = direct ? FirstRecipientDomain(job.recipients) : std::string();
  if (direct && domain.empty()) return fresh;

  KeptSession taken;
  {
    const std::lock_guard hold(poolLock_);
    const auto found = std::find_if(pool_.begin(), pool_.end(), [&](const KeptSession& kept) {
      if (kept.connectionKey != fresh.connectionKey) return false;
      const CSmtp& session = *kept.session;
      return direct ? EqualsNoCase(session.RecipientDomain(), domain)
                    : EqualsNoCase(session.ConnectedEntry(), job.ServerAddr)
                          && EqualsNoCase(session.AuthenticatedUser(), job.UserName);
    });
    if (found != pool_.end()) {
      taken = std::move(*found);
      pool_.erase(found);
    }
  }
  if (!taken.session) return fresh;
  if (std::time(nullptr) - taken.session->LastUseTime() <= kKeptSessionLifetime) return taken;
  EndSession(std::move(taken.session));
  return fresh;
}

void CFastSender::ReleaseSession(KeptSession kept) {
  const CSmtp& session = *kept.session;
  if (keepConnection_.load() == 0 || session.ConnectionOpen() == 0 || !session.IsConnected() || session.Protocol != 0
      || session.RecipientDomain().empty()) {
    return;  // The session's destructor closes the connection.
  }
  kept.session->SetLastUseTime(std::time(nullptr));
  KeptSession evicted;
  {
    const std::lock_guard hold(poolLock_);
    pool_.push_back(std::move(kept));
    if (pool_.size() > kMaxKeptSessions) {
      evicted = std::move(pool_.front());
      pool_.erase(pool_.begin());
    }
  }
  if (evicted.session) EndSession(std::move(evicted.session), kEvictionTimeout);
}

Clock::duration CFastSender::DropStaleSessions() {
  std::vector<KeptSession> stale;
  int64_t nextStale = kIdleLifetime.count() / 1000;  // seconds
  {
    const std::lock_guard hold(poolLock_);
    const int64_t now = std::time(nullptr);
    for (auto kept = pool_.begin(); kept != pool_.end();) {
      const int64_t idle = now - kept->session->LastUseTime();
      if (kept->session->ConnectionOpen() != 0 && idle <= kKeptSessionLifetime) {
        nextStale = std::min(nextStale, kKeptSessionLifetime + 1 - idle);
        ++kept;
        continue;
      }
      stale.push_back(std::move(*kept));
      kept = pool_.erase(kept);
    }
  }
  for (KeptSession& kept : stale)
    EndSession(std::move(kept.session));
  return std::chrono::seconds(std::max<int64_t>(nextStale, 1));
}

void CFastSender::CloseAllSessions() {
  std::vector<KeptSession> closing;
  {
    const std::lock_guard hold(poolLock_);
    closing.swap(pool_);
  }
  // Each session's destructor closes its socket without QUIT.
}

void CFastSender::EndSession(Session session, uint32_t timeout) {
  if (timeout != 0) session->Timeout = timeout;
  // A stop must not wait for a server that is slow to say goodbye.
  session->SetAbortWord(&stop_);
  if (session->ConnectionOpen() != 0 && session->IsConnected()) session->Quit();
}

// ---- Stopping

STDMETHODIMP CFastSender::StopAllThreads() {
  return Guard([&] {
    ClearAllMails();
    // A sink that stops from inside an event cannot wait for the worker that fires it: that worker ends by its
    // abort word once the sink has returned.
    const DWORD firing = CalledFromInsideAnEvent() ? eventLock_.FiringThread() : 0;
    {
      const std::lock_guard hold(queueLock_);
      stop_.store(1);
      for (AbortWord* word : aborts_)
        word->store(1);
      jobArrived_.notify_all();
      resumed_.notify_all();
    }
    // A worker that waits to fire while the client holds the event lock gives up.
    eventLock_.WakeAll();
    WaitForWorkers(firing);
    std::unique_lock lock(queueLock_);
    stop_.store(0);
    paused_.store(0);
    // A job that a caller on another thread queued while the workers were ending still finds one.
    if (!queue_.empty()) StartWorkerIfNeeded(lock);
  });
}

void CFastSender::WaitForWorkers(DWORD skipped) {
  for (;;) {
    std::vector<HANDLE> waiting;
    {
      const std::lock_guard hold(queueLock_);
      std::erase_if(threads_, [](const UniqueKernelHandle& thread) {
        return WaitForSingleObject(thread.Get(), 0) == WAIT_OBJECT_0;
      });
      for (const UniqueKernelHandle& thread : threads_) {
        // The final release may run on a worker that has just given up the last reference.
        const DWORD id = GetThreadId(thread.Get());
        if (id != GetCurrentThreadId() && id != skipped) waiting.push_back(thread.Get());
      }
      if (waiting.empty() && (currentWorkers_ == 0 || !threads_.empty())) return;
    }
    if (waiting.empty()) {
      // A worker is being started; its handle comes in a moment.
      Sleep(1);
      continue;
    }
    waiting.resize(std::min<size_t>(waiting.size(), MAXIMUM_WAIT_OBJECTS - 1));
    // Workers may be firing events into this thread's apartment: its messages are served meanwhile.
    const DWORD woken = MsgWaitForMultipleObjectsEx(static_cast<DWORD>(waiting.size()), waiting.data(), INFINITE,
                                                    QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woken == WAIT_OBJECT_0 + waiting.size()) {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    } else if (woken == WAIT_FAILED) {
      Sleep(10);
    }
  }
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
