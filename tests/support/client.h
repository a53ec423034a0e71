// What a test needs to be a COM client: an apartment, objects of the registered DLL, event sinks and a message pump.
#pragma once

#include <chrono>
#include <functional>
#include <span>

#include "com/connection_point.h"
#include "com/error.h"
#include "idl/interfaces.h"

class Apartment {
 public:
  explicit Apartment(COINIT kind = COINIT_APARTMENTTHREADED) { ThrowIfFailed(CoInitializeEx(nullptr, kind)); }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  ~Apartment() { CoUninitialize(); }
};

template <typename Interface>
ComPtr<Interface> Create(REFCLSID clsid) {
  ComPtr<Interface> object;
  ThrowIfFailed(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(object.Put())));
  return object;
}

// Receives an event's arguments in the order of their declaration. An exception becomes the sink's failure.
using EventHandler = std::function<void(DISPID event, std::span<VARIANT> arguments)>;

ComPtr<IDispatch> MakeSink(REFIID events, EventHandler handler);

// The only connection point of `source`, and the interface that it fires.
ComPtr<IConnectionPoint> ConnectionPointOf(IUnknown* source);
IID EventInterfaceOf(IUnknown* source);

// Connects a sink that lives in the calling thread's apartment, and returns its cookie.
DWORD Connect(IUnknown* source, EventHandler handler);

void PumpMessages();

// Pumps messages until the condition holds. False when it never did.
[[nodiscard]] bool PumpUntil(const std::function<bool()>& condition,
                             std::chrono::seconds patience = std::chrono::seconds(30));

// The threads of this process, for tests that show that threads come back to their level.
size_t ProcessThreadCount();

// Runs `body` on the calling thread while a watchdog waits: a body that has not returned within `patience` has hung,
// and the process ends with exit code 3 after naming `what`, instead of holding up every test after it.
void EndsWithin(const char* what, const std::function<void()>& body,
                std::chrono::seconds patience = std::chrono::seconds(60));
