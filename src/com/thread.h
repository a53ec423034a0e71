// The component's own threads, and waiting for them without blocking an apartment.
#pragma once

#include <functional>

#include "foundation/handles.h"

// Runs `body` on a new thread in the multi-threaded apartment; an exception ends the body and nothing else. What the
// body has captured is destroyed while the thread is still in the apartment, and the DLL stays loaded until the thread
// has ended. The handle may be dropped at any time; it is empty, with the last error set, when no thread was started.
UniqueKernelHandle StartWorkerThread(std::function<void()> body);

// True when `handle` was signalled in time. A single-threaded apartment takes incoming COM calls meanwhile, so the wait
// cannot deadlock with a thread that is delivering an event to it; the caller must be ready to be re-entered.
bool WaitServingCalls(HANDLE handle, DWORD milliseconds = INFINITE);
