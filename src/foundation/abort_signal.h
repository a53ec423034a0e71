// A request from another thread to stop an operation: a word that the operation looks at between its steps, and an
// event that is set with it, so that a wait can end on the abort as soon as on what it waits for.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "foundation/handles.h"

class AbortSignal {
 public:
  AbortSignal() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!event_) throw std::bad_alloc();
  }
  AbortSignal(const AbortSignal&) = delete;
  AbortSignal& operator=(const AbortSignal&) = delete;

  void Raise() {
    word_.store(1);
    SetEvent(event_.Get());
  }
  // For the owner, before an operation begins. The event is touched only when it was set.
  void Clear() {
    if (word_.exchange(0) == 0) return;
    ResetEvent(event_.Get());
    // A Raise that came between the two steps keeps its event.
    if (word_.load() != 0) SetEvent(event_.Get());
  }
  bool IsRaised() const { return word_.load(std::memory_order_relaxed) != 0; }
  // Signalled while the abort is raised.
  HANDLE Event() const { return event_.Get(); }

 private:
  std::atomic<uint32_t> word_{0};
  UniqueKernelHandle event_;
};
