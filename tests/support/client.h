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
