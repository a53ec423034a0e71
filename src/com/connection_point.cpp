/*
 * Connects event sinks and calls them from whichever thread fires an event. Advise registers a
 * sink in the Global Interface Table and records it in a slot, whose index plus one is the
 * client's cookie. InvokeSinks walks the slots, has GetSinkAt find a pointer for the current
 * apartment, and calls it. Unadvise empties the slot first and then revokes the registration. The
 * threads share the slots under `lock_`, which is let go before the table or a sink is called, so
 * a slot may have changed by the time the lock is taken again.
 */
#include "com/connection_point.h"

#include <algorithm>

#include "com/enumerator.h"

#include <olectl.h>

namespace {

struct Connection {
  ComPtr<IUnknown> sink;
  DWORD cookie;
};

void HandOver(CONNECTDATA* result, Connection connection) { *result = {connection.sink.Detach(), connection.cookie}; }

}  // namespace

// A failure to create the table is not thrown but kept in `tableStatus_`, so the owner can still
// be built and Advise reports the failure.
IConnectionPointImplMT::IConnectionPointImplMT(IUnknown& owner, REFIID events, FiredFrom firedFrom)
    : owner_(owner),
      events_(events),
      firedFrom_(firedFrom),
      tableStatus_(
          CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(table_.Put()))) {}

IConnectionPointImplMT::~IConnectionPointImplMT() {
  // `table_` is not NULL for a filled slot, because Advise fills none when the table could not be
  // created.
  for (const Slot& slot : slots_) {
    if (slot.registration != kFreeSlot) table_->RevokeInterfaceFromGlobal(slot.registration);
  }
}

STDMETHODIMP IConnectionPointImplMT::QueryInterface(REFIID iid, void** result) {
  return QuerySoleInterface<IConnectionPoint>(this, iid, result);
}

STDMETHODIMP_(ULONG) IConnectionPointImplMT::AddRef() { return owner_.AddRef(); }
STDMETHODIMP_(ULONG) IConnectionPointImplMT::Release() { return owner_.Release(); }

STDMETHODIMP IConnectionPointImplMT::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = events_;
  return S_OK;
}

STDMETHODIMP IConnectionPointImplMT::GetConnectionPointContainer(IConnectionPointContainer** container) {
  return container ? owner_.QueryInterface(IID_PPV_ARGS(container)) : E_POINTER;
}

STDMETHODIMP IConnectionPointImplMT::Advise(IUnknown* sink, DWORD* cookie) {
  if (cookie) *cookie = 0;
  if (!sink || !cookie) return E_POINTER;
  if (FAILED(tableStatus_)) return tableStatus_;

  ComPtr<IDispatch> events;
  // The sink must answer for the event interface, but its pointer is registered as IDispatch, the
  // interface through which InvokeSinks calls it.
  HRESULT result = sink->QueryInterface(events_, events.PutVoid());
  if (FAILED(result)) return result == E_NOINTERFACE ? CONNECT_E_CANNOTCONNECT : result;

  Registration registration = kFreeSlot;
  result = table_->RegisterInterfaceInGlobal(events.Get(), IID_IDispatch, &registration);
  if (FAILED(result)) return result;

  // Only a proxy is held besides: a sink of the caller's own apartment is kept alive by the table, and the owner's
  // last release may run on a thread of another apartment, where releasing that sink would break its apartment's
  // rules. Standard proxies are the objects that answer for IClientSecurity.
  ComPtr<IClientSecurity> security;
  const bool remote = SUCCEEDED(events->QueryInterface(IID_PPV_ARGS(security.Put())));
  APTTYPE type = APTTYPE_MTA;
  APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
  // The current thread is the sink's home only if the sink itself was passed in, on a
  // single-threaded apartment's thread. For a proxy or a sink of another kind of apartment, 0 is
  // stored.
  const bool single =
      SUCCEEDED(CoGetApartmentType(&type, &qualifier)) && (type == APTTYPE_STA || type == APTTYPE_MAINSTA);
  *cookie =
      TakeSlot({registration, remote ? events : ComPtr<IDispatch>(), !remote && single ? GetCurrentThreadId() : 0, {}});
  if (*cookie != 0) return S_OK;
  // Without a slot nobody could revoke this registration later, and the table would keep the sink
  // alive.
  table_->RevokeInterfaceFromGlobal(registration);
  return CONNECT_E_ADVISELIMIT;
}

STDMETHODIMP IConnectionPointImplMT::Unadvise(DWORD cookie) {
  // Emptying the slot first makes one caller the owner of the registration, so two calls with the
  // same cookie cannot both revoke it. An event that has already fetched the sink is not waited
  // for and may still reach it afterwards.
  const Registration registration = FreeSlot(cookie);
  return registration == kFreeSlot ? CONNECT_E_NOCONNECTION : table_->RevokeInterfaceFromGlobal(registration);
}

STDMETHODIMP IConnectionPointImplMT::EnumConnections(IEnumConnections** connections) {
  return Return(connections, [this] {
    std::vector<Connection> snapshot;
    for (size_t index = 0, count = SlotCount(); index < count; ++index) {
      const ComPtr<IDispatch> sink = GetSinkAt(index).sink;
      ComPtr<IUnknown> events;
      // GetSinkAt gives an IDispatch pointer, so the event interface is asked for again. Free or
      // unreachable slots are left out, and the others keep the cookie that Advise gave.
      if (sink && SUCCEEDED(sink->QueryInterface(events_, events.PutVoid()))) {
        snapshot.push_back({events, static_cast<DWORD>(index + 1)});
      }
    }
    return MakeObject<Enumerator<IEnumConnections, CONNECTDATA, Connection>>(std::move(snapshot));
  });
}

bool IConnectionPointImplMT::HasSinks() const {
  // The answer may be out of date as soon as the lock is released.
  const std::lock_guard lock(lock_);
  return std::ranges::any_of(slots_, [](const Slot& slot) { return slot.registration != kFreeSlot; });
}

size_t IConnectionPointImplMT::SlotCount() const {
  const std::lock_guard lock(lock_);
  return slots_.size();
}

DWORD IConnectionPointImplMT::TakeSlot(Slot slot) {
  const std::lock_guard lock(lock_);
  // The first free slot is used again, so the other cookies stay as they are. With registrations
  // 7, 0, 9 the index is 1 and the cookie 2; with none free the index equals the size and the
  // table grows.
  const size_t index =
      std::ranges::find(slots_, kFreeSlot, [](const Slot& taken) { return taken.registration; }) - slots_.begin();
  // Guard turns a failed allocation into an HRESULT, which becomes cookie 0 here.
  if (index == slots_.size() && FAILED(Guard([this] { slots_.emplace_back(); }))) return 0;
  slots_[index] = std::move(slot);
  return static_cast<DWORD>(index + 1);
}

IConnectionPointImplMT::Registration IConnectionPointImplMT::FreeSlot(DWORD cookie) {
  // Declared before the lock and so destroyed after it: releasing the slot's pointers can call
  // into another apartment.
  Slot released;
  const std::lock_guard lock(lock_);
  if (cookie == 0 || cookie > slots_.size()) return kFreeSlot;
  released = std::exchange(slots_[cookie - 1], Slot());
  return released.registration;
}

namespace {

// A pointer fetched in the multi-threaded apartment is good on each of its threads, and on no other.
bool InFreeApartment() {
  APTTYPE type = APTTYPE_STA;
  APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
  // A failed query counts as no, and such a thread fetches its own pointer for each event.
  return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) && type == APTTYPE_MTA;
}

}  // namespace

IConnectionPointImplMT::Reached IConnectionPointImplMT::GetSinkAt(size_t index, const IDispatch* stale) const {
  const bool free = InFreeApartment();
  ComPtr<IDispatch> dropped;  // let go after the lock
  std::unique_lock lock(lock_);
  if (index >= slots_.size() || slots_[index].registration == kFreeSlot) return {};
  Slot& slot = slots_[index];
  // Copied while the lock is held, since `slot` may refer to freed memory once another thread
  // makes the vector grow.
  const Registration registration = slot.registration;
  const DWORD home = slot.home;
  if (free && slot.inFreeApartment) {
    // Only the pointer that the caller saw fail is dropped. If another thread has replaced it
    // meanwhile, the new one differs from `stale` and is used.
    if (slot.inFreeApartment.Get() != stale) return {slot.inFreeApartment, home, true};
    dropped = std::move(slot.inFreeApartment);
  }
  const bool keep = free && (slot.proxy || firedFrom_ == FiredFrom::LastingWorkers);
  lock.unlock();
  return {FetchSink(index, registration, keep), home, false};
}

ComPtr<IDispatch> IConnectionPointImplMT::FetchSink(size_t index, Registration registration, bool keep) const {
  ComPtr<IDispatch> sink;
  if (FAILED(table_->GetInterfaceFromGlobal(registration, IID_PPV_ARGS(sink.Put())))) return {};
  if (!keep) return sink;
  // The multi-threaded apartment's pointer serves the slot's later events there.
  const std::lock_guard lock(lock_);
  // While the lock was free, Unadvise and Advise may have given the slot to another sink, which
  // the registration reveals. Another thread may also have stored its pointer first; then that one
  // stays and this one serves a single event.
  if (index < slots_.size() && slots_[index].registration == registration && !slots_[index].inFreeApartment) {
    slots_[index].inFreeApartment = sink;
  }
  return sink;
}

void IConnectionPointImplMT::InvokeSinks(DISPID event, std::span<Variant> arguments) const {
  // IDispatch takes its arguments from the last to the first.
  std::ranges::reverse(arguments);
  // The count is read once, so a sink that takes a new slot during the loop waits for the next
  // event. Slots are emptied but not erased, so the indexes keep their meaning.
  for (size_t index = 0, count = SlotCount(); index < count; ++index) {
    Reached reached = GetSinkAt(index);
    if (!reached.sink) continue;
    DISPPARAMS parameters = {arguments.data(), nullptr, static_cast<UINT>(arguments.size()), 0};
    Variant ignored;
    // The old value is put back after the call, so an event fired from within a sink's handler
    // does not wipe out the home of the outer call.
    const DWORD outer = calling_.exchange(reached.home);
    const auto invoke = [&] {
      return reached.sink->Invoke(event, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &parameters, &ignored, nullptr,
                                  nullptr);
    };
    const HRESULT result = invoke();
    // The multi-threaded apartment ends when its last thread leaves it, and the pointers fetched there end with it.
    // The call never reached the sink: it goes again through a pointer of the apartment that fires now.
    if (reached.kept && (result == CO_E_OBJNOTCONNECTED || result == RPC_E_DISCONNECTED)) {
      // The failed pointer is passed as `stale`, so GetSinkAt fetches a new one. The result of the
      // second call is not examined, so there is one repeat at most.
      reached = GetSinkAt(index, reached.sink.Get());
      if (reached.sink) invoke();
    }
    calling_.store(outer);
  }
}
