// The FastSender object: a client hands it one message after another and goes on at once, while worker threads
// deliver the jobs in order and report each with OnSent. Kept connections wait in a pool for the next job that
// would have made the same connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/event_source.h"
#include "delivery/fast_send_job.h"
#include "delivery/session.h"
#include "foundation/handles.h"
#include "foundation/winsock.h"
#include "idl/interfaces.h"
#include "objects/events/fast_sender_events.h"

// Serialises the events of all workers, and lets a client hold them back. A client's LockEvent and UnlockEvent
// need not come on one thread, since a client in the multi-threaded apartment may call from any of its threads. The
// worker that is firing may take it again from inside an event.
class EventLock {
 public:
  EventLock();

  // For a worker that is about to fire: waits while another fires or a client holds the lock. False when `stop`
  // was set meanwhile, and the event is not to be fired.
  bool Enter(const AbortSignal& stop);
  void Leave();
  // LockEvent and UnlockEvent. An unlock without a lock does nothing. A hold from inside an event does not wait for
  // that event to end.
  void Hold(bool insideEvent);
  void Release();
  // Wakes every waiting worker to look at its stop flag.
  void WakeAll();
  DWORD FiringThread() {
    const std::lock_guard hold(lock_);
    return firingThread_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  DWORD firingThread_ = 0;
  int firingDepth_ = 0;
  LONG clientHolds_ = 0;
  // Set while no worker fires. A client waits for it serving incoming calls, because the worker that fires may be
  // calling a sink in the client's own apartment.
  UniqueKernelHandle quiet_;
};

class CFastSender final : public EventSource<IFastSender, CProxy_IFastSenderEvents> {
 public:
  CFastSender();
  ~CFastSender() override;

  STDMETHODIMP Send(IMail* pSmtp, LONG nKey, BSTR tParam, LONG* pVal) override;
  STDMETHODIMP Test(IMail* pSmtp, LONG nKey, BSTR tParam, LONG* pVal) override;
  STDMETHODIMP get_MaxThreads(LONG* pVal) override;
  STDMETHODIMP put_MaxThreads(LONG newVal) override;
  STDMETHODIMP GetCurrentThreads(LONG* pVal) override;
  STDMETHODIMP GetQueuedCount(LONG* pVal) override;
  STDMETHODIMP ClearQueuedMails() override;
  STDMETHODIMP StopAllThreads() override;
  STDMETHODIMP GetIdleThreads(LONG* pVal) override;
  STDMETHODIMP SendByPickup(BSTR PickupPath, IMail* pSmtp, LONG nKey, BSTR tParam, LONG* pVal) override;
  STDMETHODIMP SendEmlFile(BSTR FileName, BSTR senderAddr, BSTR recipientAddrs, LONG nKey, BSTR tParam, BSTR Reserved,
                           LONG* pVal) override;
  STDMETHODIMP get_ComputerName(BSTR* pVal) override;
  STDMETHODIMP put_ComputerName(BSTR newVal) override;
  STDMETHODIMP LockEvent() override;
  STDMETHODIMP UnlockEvent() override;
  STDMETHODIMP ClearAllMails() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Resume() override;
  STDMETHODIMP get_KeepConnection(LONG* pVal) override;
  STDMETHODIMP put_KeepConnection(LONG newVal) override;
  STDMETHODIMP get_MaxMessagePerConnection(LONG* pVal) override;
  STDMETHODIMP put_MaxMessagePerConnection(LONG newVal) override;

 protected:
  IUnknown* FindInterface(REFIID iid) override;
  void FinalRelease() override;

 private:
  class JobListener;
  using Job = std::unique_ptr<FastSendJob>;
  using AbortWord = AbortSignal;
  using Session = std::unique_ptr<CSmtp>;

  // A session and the settings of the job that made its connection.
  struct KeptSession {
    Session session;
    std::string connectionKey;
  };

  // 0 done; 1 no Mail object or out of memory; DISP_E_EXCEPTION when the Mail object failed to build the message.
  static HRESULT BuildJob(IMail* mail, FastSendJob& job, LONG key, BSTR parameter, bool withContent,
                          const std::string* pickupPath);
  // DISP_E_EXCEPTION, with the reason why the Mail object could not build its message.
  static HRESULT PassOnBuildFailure(IMail* mail);
  HRESULT QueueFromMail(IMail* mail, LONG key, BSTR parameter, bool withContent, const std::string* pickupPath,
                        LONG* pVal);
  // False when the job could not be queued, for want of any worker to take it. A queued job holds a reference on
  // the object, which passes to the worker that takes it: a client may let the object go with jobs still queued.
  bool PushJob(Job job);
  // Starts a worker when the queue holds more jobs than there are idle workers to take them. Takes the queue lock.
  bool StartWorkerIfNeeded(std::unique_lock<std::mutex>& lock);
  // The first queued job, or none. The caller holds the queue lock.
  Job PopJob();
  void FreeQueuedJobs();

  // The thread procedure. An idle worker holds no reference on the object, so that a client that lets it go
  // without a stop leaves no thread behind; the object waits for its idle workers when it goes.
  static void WorkerThreadProc(CFastSender* self, const std::shared_ptr<AbortWord>& abort);
  // The next job, or none when the worker is to end; it is then no longer counted.
  Job WaitForJob(AbortWord& abort, std::chrono::steady_clock::time_point& idleSince);
  void Deliver(FastSendJob& job, AbortWord& abort);
  // RSET and the connection kept for the next job, or QUIT; a connection that cannot be trusted is closed at once.
  void EndOrKeepConnection(CSmtp& session);
  KeptSession AcquireSession(const FastSendJob& job);
  void ReleaseSession(KeptSession kept);
  // Ends the kept sessions that are closed or idle too long; the time until the next one will be.
  std::chrono::steady_clock::duration DropStaleSessions();
  void CloseAllSessions();
  // QUIT, bounded by the stop flag, then the session is deleted.
  void EndSession(Session session, uint32_t timeout = 0);
  // Every worker but `skipped` (a thread id, or 0).
  void WaitForWorkers(DWORD skipped = 0);
  // Whether the caller is the single-threaded apartment whose sink a worker is calling now.
  bool CalledFromInsideAnEvent();

  // Fires unless `abort` is set before the event's turn comes.
  template <typename Fire>
  void FireLocked(const AbortWord& abort, Fire&& fire) {
    if (!eventLock_.Enter(abort)) return;
    struct Leave {
      EventLock& lock;
      ~Leave() { lock.Leave(); }
    } leave{eventLock_};
    fire(Events());
  }

  std::once_flag marshalerMade_;
  ComPtr<IUnknown> marshaler_;

  WinsockUse winsock_;
  EventLock eventLock_;
  AbortSignal stop_;
  std::atomic<uint32_t> keepConnection_{0};
  std::atomic<uint32_t> paused_{0};
  std::atomic<LONG> maxThreads_{5};
  std::atomic<LONG> maxMessagePerConnection_{18};

  std::mutex nameLock_;
  std::string computerName_;

  // Guards the queue, the worker counts and the thread handles; the workers wait on it for a job or a resume.
  std::mutex queueLock_;
  std::condition_variable jobArrived_;
  std::condition_variable resumed_;
  std::deque<Job> queue_;
  // The abort word of every worker, made before its thread starts, so that a stop never misses a worker that has
  // not yet run.
  std::vector<std::shared_ptr<AbortWord>> aborts_;
  LONG currentWorkers_ = 0;
  LONG idleWorkers_ = 0;
  std::vector<UniqueKernelHandle> threads_;

  std::mutex poolLock_;
  std::vector<KeptSession> pool_;
};
