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

IConnectionPointImplMT::IConnectionPointImplMT(IUnknown& owner, REFIID events)
    : owner_(owner),
      events_(events),
      tableStatus_(
          CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(table_.Put()))) {}

IConnectionPointImplMT::~IConnectionPointImplMT() {
  for (const Registration registration : slots_) {
    if (registration != kFreeSlot) table_->RevokeInterfaceFromGlobal(registration);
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
  HRESULT result = sink->QueryInterface(events_, events.PutVoid());
  if (FAILED(result)) return result == E_NOINTERFACE ? CONNECT_E_CANNOTCONNECT : result;

  Registration registration = kFreeSlot;
  result = table_->RegisterInterfaceInGlobal(events.Get(), IID_IDispatch, &registration);
  if (FAILED(result)) return result;

  // Only a proxy is held besides: a sink of the caller's own apartment is kept alive by the table, and the owner's
  // last release may run on a thread of another apartment, where releasing that sink would break its apartment's
  // rules. Standard proxies are the objects that answer for IClientSecurity.
  ComPtr<IClientSecurity> proxy;
  const bool remote = SUCCEEDED(events->QueryInterface(IID_PPV_ARGS(proxy.Put())));
  *cookie = TakeSlot(registration, remote ? events : ComPtr<IDispatch>());
  if (*cookie != 0) return S_OK;
  table_->RevokeInterfaceFromGlobal(registration);
  return CONNECT_E_ADVISELIMIT;
}

STDMETHODIMP IConnectionPointImplMT::Unadvise(DWORD cookie) {
  const Registration registration = FreeSlot(cookie);
  return registration == kFreeSlot ? CONNECT_E_NOCONNECTION : table_->RevokeInterfaceFromGlobal(registration);
}

STDMETHODIMP IConnectionPointImplMT::EnumConnections(IEnumConnections** connections) {
  return Return(connections, [this] {
    std::vector<Connection> snapshot;
    for (size_t index = 0, count = SlotCount(); index < count; ++index) {
      const ComPtr<IDispatch> sink = GetSinkAt(index);
      ComPtr<IUnknown> events;
      if (sink && SUCCEEDED(sink->QueryInterface(events_, events.PutVoid()))) {
        snapshot.push_back({events, static_cast<DWORD>(index + 1)});
      }
    }
    return MakeObject<Enumerator<IEnumConnections, CONNECTDATA, Connection>>(std::move(snapshot));
  });
}

bool IConnectionPointImplMT::HasSinks() const {
  const std::lock_guard lock(lock_);
  return std::ranges::any_of(slots_, [](Registration registration) { return registration != kFreeSlot; });
}

size_t IConnectionPointImplMT::SlotCount() const {
  const std::lock_guard lock(lock_);
  return slots_.size();
}

DWORD IConnectionPointImplMT::TakeSlot(Registration registration, ComPtr<IDispatch> sink) {
  const std::lock_guard lock(lock_);
  const size_t index = std::ranges::find(slots_, kFreeSlot) - slots_.begin();
  if (index == slots_.size() && FAILED(Guard([this] {
        holders_.reserve(slots_.size() + 1);
        slots_.push_back(kFreeSlot);
        holders_.emplace_back();
      }))) {
    return 0;
  }
  slots_[index] = registration;
  holders_[index] = std::move(sink);
  return static_cast<DWORD>(index + 1);
}

IConnectionPointImplMT::Registration IConnectionPointImplMT::FreeSlot(DWORD cookie) {
  ComPtr<IDispatch> released;
  const std::lock_guard lock(lock_);
  if (cookie == 0 || cookie > slots_.size()) return kFreeSlot;
  released = std::move(holders_[cookie - 1]);
  return std::exchange(slots_[cookie - 1], kFreeSlot);
}

ComPtr<IDispatch> IConnectionPointImplMT::GetSinkAt(size_t index) const {
  std::unique_lock lock(lock_);
  const Registration registration = index < slots_.size() ? slots_[index] : kFreeSlot;
  lock.unlock();

  ComPtr<IDispatch> sink;
  if (registration != kFreeSlot) table_->GetInterfaceFromGlobal(registration, IID_PPV_ARGS(sink.Put()));
  return sink;
}

void IConnectionPointImplMT::InvokeSinks(DISPID event, std::span<Variant> arguments) const {
  // IDispatch takes its arguments from the last to the first.
  std::ranges::reverse(arguments);
  for (size_t index = 0, count = SlotCount(); index < count; ++index) {
    if (const ComPtr<IDispatch> sink = GetSinkAt(index)) {
      DISPPARAMS parameters = {arguments.data(), nullptr, static_cast<UINT>(arguments.size()), 0};
      Variant ignored;
      sink->Invoke(event, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &parameters, &ignored, nullptr, nullptr);
    }
  }
}
