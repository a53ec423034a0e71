// The job queue: jobs wait here in order until a worker takes them, and a worker is started when the queue holds
// more jobs than there are idle workers to take them.
#include "objects/fastsender/fast_sender.h"

#include <algorithm>

#include "com/thread.h"

namespace {

constexpr int kThreadStartAttempts = 4;

}  // namespace

bool CFastSender::PushJob(Job job) {
  ControllingUnknown().AddRef();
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
  lock.unlock();
  // The caller holds a reference of its own: this is never the last.
  ControllingUnknown().Release();
  return false;
}

bool CFastSender::StartWorkerIfNeeded(std::unique_lock<std::mutex>& lock) {
  // During a stop the job waits: the stop starts a worker for it when it is over.
  if (stop_.IsRaised()) return true;
  if (currentWorkers_ >= maxThreads_.load() || static_cast<LONG>(queue_.size()) <= idleWorkers_) return true;
  // The handles of workers that have ended, let go only when another is added: each look is a call to the system,
  // which a push that starts no worker must not pay once for every worker.
  std::erase_if(threads_,
                [](const UniqueKernelHandle& thread) { return WaitForSingleObject(thread.Get(), 0) == WAIT_OBJECT_0; });
  // The worker counts from here on, so that concurrent pushes never start more than MaxThreads, and a stop that
  // comes while its thread is being made sets its abort word.
  ++currentWorkers_;
  const auto abort = std::make_shared<AbortWord>();
  aborts_.push_back(abort);
  lock.unlock();
  for (int attempt = 0; attempt < kThreadStartAttempts; ++attempt) {
    if (attempt > 0) Sleep(10);
    UniqueKernelHandle thread = StartWorkerThread([this, abort] { WorkerThreadProc(this, abort); });
    if (thread) {
      lock.lock();
      threads_.push_back(std::move(thread));
      return true;
    }
  }
  lock.lock();
  --currentWorkers_;
  std::erase(aborts_, abort);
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
  const size_t count = freed.size();
  freed.clear();
  // Each job's reference. The caller holds one of its own, and the object's final release finds the queue empty.
  for (size_t job = 0; job < count; ++job)
    ControllingUnknown().Release();
}
