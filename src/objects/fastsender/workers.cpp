// The worker threads: each takes jobs in order, delivers them through a session and reports each with OnSent; and
// the stop that ends them all.
#include "objects/fastsender/fast_sender.h"

#include <algorithm>
#include <chrono>

#include "com/error.h"
#include "com/thread.h"
#include "foundation/code_page.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr UINT kAnsi = CP_ACP;
// Idle workers beyond this many end after a while without work.
constexpr LONG kIdleWorkersKept = 3;
constexpr auto kIdleLifetime = 20000ms;

LONG Clamp(int64_t value) { return static_cast<LONG>(std::clamp<int64_t>(value, 0, 0x7fffffff)); }

}  // namespace

EventLock::EventLock() : quiet_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {
  if (!quiet_) throw std::bad_alloc();
}

bool EventLock::Enter(const AbortSignal& stop) {
  std::unique_lock hold(lock_);
  const DWORD self = GetCurrentThreadId();
  if (firingThread_ == self) {
    ++firingDepth_;
    return true;
  }
  changed_.wait(hold, [&] { return (firingThread_ == 0 && clientHolds_ == 0) || stop.IsRaised(); });
  if (stop.IsRaised()) return false;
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

// ---- Workers

void CFastSender::WorkerThreadProc(CFastSender* self, const std::shared_ptr<AbortWord>& abort) {
  auto idleSince = Clock::now();
  for (;;) {
    Job job = self->WaitForJob(*abort, idleSince);
    if (!job) return;
    try {
      self->Deliver(*job, *abort);
    } catch (...) {
      // Out of memory in the middle of a job: the worker lives on for the next one.
    }
    job.reset();
    idleSince = Clock::now();
    // The job's reference. When it was the last one the object has gone, and its final release has waited for
    // every other worker.
    if (self->ControllingUnknown().Release() == 0) return;
  }
}

CFastSender::Job CFastSender::WaitForJob(AbortWord& abort, Clock::time_point& idleSince) {
  std::unique_lock lock(queueLock_);
  ++idleWorkers_;
  bool swept = false;
  Clock::duration untilStale = kIdleLifetime;
  for (;;) {
    const bool stopping = abort.IsRaised();
    if (!stopping) {
      if (Job job = PopJob()) {
        --idleWorkers_;
        return job;
      }
    }
    const auto now = Clock::now();
    if (stopping || (now - idleSince > kIdleLifetime && idleWorkers_ > kIdleWorkersKept)) {
      --idleWorkers_;
      --currentWorkers_;
      std::erase_if(aborts_, [&](const std::shared_ptr<AbortWord>& word) { return word.get() == &abort; });
      return nullptr;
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
                         job.nKey, job.tParam.View(), MultiByteToWString(job.sender, CP_UTF8),
                         MultiByteToWString(job.recipients, CP_UTF8));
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
    resumed_.wait(lock, [&] { return paused_.load() == 0 || abort.IsRaised(); });
  }
  if (!abort.IsRaised()) {
    const ResultCode code = session.GetErrorCode();
    const std::string description =
        sent && code == ResultCode::Success ? session.CurrentHost() : session.GetErrorDescription();
    FireLocked(abort, [&](auto& events) {
      events.Fire_OnSent(static_cast<LONG>(code), MultiByteToWString(description, DescriptionCodePage(description)),
                         job.nKey, job.tParam.View(), MultiByteToWString(job.sender, CP_UTF8),
                         MultiByteToWString(job.recipients, CP_UTF8));
    });
  }

  // RSET and QUIT stay under the abort word: a stop does not wait for a server that has gone silent.
  if (!abort.IsRaised()) EndOrKeepConnection(session);
  session.Detach();
  // An aborted job leaves nothing open behind it.
  if (abort.IsRaised()) return;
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
  } else if (!session.ResetOrOweIt()) {
    session.Close();
  }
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
      stop_.Raise();
      for (const std::shared_ptr<AbortWord>& word : aborts_)
        word->Raise();
      jobArrived_.notify_all();
      resumed_.notify_all();
    }
    // A worker that waits to fire while the client holds the event lock gives up.
    eventLock_.WakeAll();
    WaitForWorkers(firing);
    std::unique_lock lock(queueLock_);
    stop_.Clear();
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
      LONG passedOver = 0;
      for (const UniqueKernelHandle& thread : threads_) {
        // The final release may run on the worker that gave up the last reference.
        const DWORD id = GetThreadId(thread.Get());
        if (id != GetCurrentThreadId() && id != skipped) {
          waiting.push_back(thread.Get());
        } else {
          ++passedOver;
        }
      }
      if (waiting.empty() && currentWorkers_ <= passedOver) return;
    }
    if (waiting.empty()) {
      // A worker is being started; its handle comes in a moment, and it sees its abort word at once.
      Sleep(1);
      continue;
    }
    waiting.resize(std::min<size_t>(waiting.size(), MAXIMUM_WAIT_OBJECTS - 1));
    // Workers may be firing events into this thread's apartment: its messages are served meanwhile. Every worker
    // ends by its abort word, which each of its waits looks at.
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
