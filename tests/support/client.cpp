#include "support/client.h"

#include <cstdio>
#include <iterator>
#include <thread>
#include <vector>

#include "com/boundary.h"
#include "com/object.h"
#include "foundation/handles.h"

#include <tlhelp32.h>

namespace {

class Sink final : public ComObject<IDispatch> {
 public:
  Sink(REFIID events, EventHandler handler) : events_(events), handler_(std::move(handler)) {}

  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }

  STDMETHODIMP Invoke(DISPID event, REFIID, LCID, WORD, DISPPARAMS* parameters, VARIANT*, EXCEPINFO*, UINT*) override {
    const std::span reversed(parameters->rgvarg, parameters->cArgs);
    std::vector<VARIANT> arguments(reversed.rbegin(), reversed.rend());
    return Guard([&] { handler_(event, arguments); });
  }

 private:
  IUnknown* FindInterface(REFIID iid) override { return iid == events_ ? this : ComObject::FindInterface(iid); }

  IID events_;
  EventHandler handler_;
};

}  // namespace

ComPtr<IDispatch> MakeSink(REFIID events, EventHandler handler) { return MakeObject<Sink>(events, std::move(handler)); }

ComPtr<IConnectionPoint> ConnectionPointOf(IUnknown* source) {
  ComPtr<IConnectionPointContainer> container;
  ComPtr<IEnumConnectionPoints> points;
  ComPtr<IConnectionPoint> point;
  ULONG fetched = 0;
  ThrowIfFailed(source->QueryInterface(IID_PPV_ARGS(container.Put())));
  ThrowIfFailed(container->EnumConnectionPoints(points.Put()));
  ThrowIfFailed(points->Next(1, point.Put(), &fetched));
  return point;
}

IID EventInterfaceOf(IUnknown* source) {
  IID events;
  ThrowIfFailed(ConnectionPointOf(source)->GetConnectionInterface(&events));
  return events;
}

DWORD Connect(IUnknown* source, EventHandler handler) {
  const ComPtr<IDispatch> sink = MakeSink(EventInterfaceOf(source), std::move(handler));
  DWORD cookie = 0;
  ThrowIfFailed(ConnectionPointOf(source)->Advise(sink.Get(), &cookie));
  return cookie;
}

void PumpMessages() {
  for (MSG message; PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE);) {
    DispatchMessageW(&message);
  }
}

bool PumpUntil(const std::function<bool()>& condition, std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    PumpMessages();
  }
  return true;
}

size_t ProcessThreadCount() {
  const UniqueKernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot || snapshot.Get() == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  size_t count = 0;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot.Get(), &entry); more; more = Thread32Next(snapshot.Get(), &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  return count;
}

void EndsWithin(const char* what, const std::function<void()>& body, std::chrono::seconds patience) {
  const UniqueKernelHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const HANDLE signal = done.Get();
  const auto limit = static_cast<DWORD>(std::chrono::milliseconds(patience).count());
  std::thread watchdog([signal, limit, what] {
    if (WaitForSingleObject(signal, limit) == WAIT_OBJECT_0) return;
    std::fprintf(stderr, "hung: %s\n", what);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
  });
  const ScopeExit finished([&] {
    SetEvent(signal);
    watchdog.join();
  });
  body();
}
