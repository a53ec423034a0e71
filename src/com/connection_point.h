// A connection point whose events may be fired on any thread. It keeps its sinks in the Global Interface Table, which
// gives each firing thread a pointer that is valid in its own apartment.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "com/com_ptr.h"
#include "foundation/automation.h"

#include <ocidl.h>

// A member of the object `owner`, whose reference count it shares.
class IConnectionPointImplMT : public IConnectionPoint {
 public:
  // Which threads fire the events besides the callers' own.
  enum class FiredFrom {
    // A worker for each operation, which ends with it.
    PassingWorkers,
    // Workers of the multi-threaded apartment that fire event after event, job after job. Each fetch of a sink of a
    // single-threaded apartment there makes a proxy, whose references cost a call into that apartment when it is
    // made and another when it goes, so every event would cost three calls, all queued at the one thread that
    // serves every worker's events. Such a sink is fetched there once, as a proxied sink always is.
    LastingWorkers,
  };

  IConnectionPointImplMT(IUnknown& owner, REFIID events, FiredFrom firedFrom = FiredFrom::PassingWorkers);
  IConnectionPointImplMT(const IConnectionPointImplMT&) = delete;
  IConnectionPointImplMT& operator=(const IConnectionPointImplMT&) = delete;

  STDMETHODIMP QueryInterface(REFIID iid, void** result) final;
  STDMETHODIMP_(ULONG) AddRef() final;
  STDMETHODIMP_(ULONG) Release() final;
  STDMETHODIMP GetConnectionInterface(IID* iid) final;
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** container) final;
  STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) final;
  STDMETHODIMP Unadvise(DWORD cookie) final;
  STDMETHODIMP EnumConnections(IEnumConnections** connections) final;

  // Lets a caller skip the preparation of an event that nobody would receive.
  bool HasSinks() const;
  // The thread of the single-threaded apartment whose sink an event is calling at this moment, or 0. A call that
  // arrives on that thread meanwhile may come from inside the sink, and must not wait for the event to end.
  DWORD ThreadBeingCalled() const { return calling_.load(); }

 protected:
  ~IConnectionPointImplMT();

  // Calls every sink, whatever the ones before it answered. The arguments stand in the order of the declaration.
  template <typename... Arguments>
  void Fire(DISPID event, Arguments... arguments) {
    std::array<Variant, sizeof...(Arguments)> values = {Variant(std::move(arguments))...};
    InvokeSinks(event, values);
  }

 private:
  using Registration = DWORD;  // A cookie of the Global Interface Table.
  static constexpr Registration kFreeSlot = 0;

  // One connection. A sink in another apartment than the caller of Advise stays connected only while someone holds
  // its proxy, which the table's own marshalled copy does not do under every system; such a proxy is held here.
  struct Slot {
    Registration registration = kFreeSlot;
    ComPtr<IDispatch> proxy;
    // The thread of the sink's single-threaded apartment, when Advise came from there with the sink itself.
    DWORD home = 0;
    // The sink as the multi-threaded apartment reaches it, fetched from the table once and used only there: for a
    // slot with a proxy, and for every slot of lasting workers. Under some systems every fetch there of a proxy's
    // marshalled copy uses up one of the references that keep the sink connected, so that after a few events the
    // sink is cut off and every later event is lost.
    ComPtr<IDispatch> inFreeApartment;
  };

  size_t SlotCount() const;
  // The cookie for the client: the index of the slot plus one. Zero when the table cannot grow.
  DWORD TakeSlot(Slot slot);
  Registration FreeSlot(DWORD cookie);
  struct Reached {
    ComPtr<IDispatch> sink;
    DWORD home = 0;
    // The pointer is the one the slot keeps for the multi-threaded apartment.
    bool kept = false;
  };
  // The sink of a slot for the calling thread, and its home; no sink when the slot is free or cannot be reached. A
  // kept pointer that is `stale` is let go and the sink fetched anew.
  Reached GetSinkAt(size_t index, const IDispatch* stale = nullptr) const;
  // `keep`: the caller is in the multi-threaded apartment, and the slot keeps the pointer for its later events there.
  ComPtr<IDispatch> FetchSink(size_t index, Registration registration, bool keep) const;
  void InvokeSinks(DISPID event, std::span<Variant> arguments) const;

  IUnknown& owner_;
  const IID events_;
  const FiredFrom firedFrom_;
  ComPtr<IGlobalInterfaceTable> table_;
  HRESULT tableStatus_;

  // Never held across a COM call: fetching a sink can wait for its apartment, whose thread may be waiting here.
  mutable std::mutex lock_;
  mutable std::vector<Slot> slots_;
  mutable std::atomic<DWORD> calling_ = 0;
};
