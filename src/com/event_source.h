// An object with a dual interface, error information for it, and one connection point.
#pragma once

#include "com/connection_point.h"
#include "com/dual_object.h"
#include "com/enumerator.h"

#include <olectl.h>

// `Proxy` is the IConnectionPointImplMT with the firing functions of the event interface.
template <typename Interface, typename Proxy>
class EventSource : public DualObject<Interface, ISupportErrorInfo, IConnectionPointContainer> {
 public:
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) final {
    return AlignedIid(iid) == __uuidof(Interface) ? S_OK : S_FALSE;
  }

  STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) final {
    if (!point) return E_POINTER;
    *point = nullptr;
    IID events;
    events_.GetConnectionInterface(&events);
    return AlignedIid(iid) == events ? events_.QueryInterface(IID_PPV_ARGS(point)) : CONNECT_E_NOCONNECTION;
  }

  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** points) final {
    using Point = ComPtr<IConnectionPoint>;
    return Return(points, [this] {
      return MakeObject<Enumerator<IEnumConnectionPoints, IConnectionPoint*, Point>>(std::vector{Point(&events_)});
    });
  }

 protected:
  Proxy& Events() { return events_; }
  const Proxy& Events() const { return events_; }

 private:
  Proxy events_{*static_cast<Interface*>(this)};
};
