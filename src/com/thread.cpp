#include "com/thread.h"

#include <memory>

#include "com/boundary.h"
#include "com/module.h"

namespace {

using UniqueModule = UniqueHandle<HMODULE, FreeLibrary>;

struct ThreadStart {
  UniqueModule module;
  std::function<void()> body;
};

HMODULE RunInApartment(std::unique_ptr<ThreadStart> start) {
  const HMODULE module = start->module.Release();
  const HRESULT entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Guard(start->body);
  start.reset();
  if (SUCCEEDED(entered)) CoUninitialize();
  return module;
}

DWORD WINAPI ThreadMain(void* start) {
  // The host may have freed the DLL by now. Giving up the last reference must not return into unmapped code.
  const HMODULE module = RunInApartment(std::unique_ptr<ThreadStart>(static_cast<ThreadStart*>(start)));
  FreeLibraryAndExitThread(module, 0);
}

}  // namespace

UniqueKernelHandle StartWorkerThread(std::function<void()> body) {
  auto start = std::make_unique<ThreadStart>(UniqueModule(), std::move(body));
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(ThisModule()),
                          start->module.Put())) {
    return {};
  }
  UniqueKernelHandle thread(CreateThread(nullptr, 0, ThreadMain, start.get(), 0, nullptr));
  if (thread) start.release();  // The thread owns it now.
  return thread;
}

bool WaitServingCalls(HANDLE handle, DWORD milliseconds) {
  DWORD index = 0;
  const HRESULT result = CoWaitForMultipleHandles(COWAIT_DEFAULT, milliseconds, 1, &handle, &index);
  if (result == S_OK || result == RPC_S_CALLPENDING) return result == S_OK;
  return WaitForSingleObject(handle, milliseconds) == WAIT_OBJECT_0;
}
