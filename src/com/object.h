// The root of every COM object: identity, reference count and aggregation.
#pragma once

#include <atomic>
#include <cstring>
#include <utility>

#include "com/com_ptr.h"
#include "com/module.h"

class ObjectRoot {
 public:
  ObjectRoot(const ObjectRoot&) = delete;
  ObjectRoot& operator=(const ObjectRoot&) = delete;

  // Makes this new object a part of `outer` (when there is one) and asks it for an interface.
  // The reference that the object was born with is given up, so a failure destroys it.
  HRESULT Publish(IUnknown* outer, REFIID iid, void** result);

 protected:
  ObjectRoot() = default;
  virtual ~ObjectRoot() = default;

  // The interface `iid` of this object, without a new reference; NULL when it has none.
  virtual IUnknown* FindInterface(REFIID iid) = 0;

  // Runs once, after the last reference has gone and while the object is still whole.
  virtual void FinalRelease() {}

  // Whoever answers for the object's identity and lifetime: its aggregate, or else the object itself.
  IUnknown& ControllingUnknown() { return *controlling_; }

 private:
  // The IUnknown that does not delegate.
  class Identity final : public IUnknown {
   public:
    explicit Identity(ObjectRoot& object) : object_(object) {}

    STDMETHODIMP QueryInterface(REFIID iid, void** result) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

   private:
    ObjectRoot& object_;
    std::atomic<ULONG> references_ = 1;
  };

  ModuleLock moduleLock_;
  Identity identity_{*this};
  IUnknown* controlling_ = &identity_;
};

// An object that implements `Interface` and the `More` interfaces. It lives on the heap: see MakeObject.
template <typename Interface, typename... More>
class ComObject : public Interface, public More..., public ObjectRoot {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** result) final {
    return ControllingUnknown().QueryInterface(iid, result);
  }
  STDMETHODIMP_(ULONG) AddRef() final { return ControllingUnknown().AddRef(); }
  STDMETHODIMP_(ULONG) Release() final { return ControllingUnknown().Release(); }

 protected:
  IUnknown* FindInterface(REFIID iid) override {
    IUnknown* found = nullptr;
    (void)(Offer<Interface>(iid, found) || ... || Offer<More>(iid, found));
    return found;
  }

 private:
  template <typename Candidate>
  bool Offer(REFIID iid, IUnknown*& found) {
    if (iid == __uuidof(Candidate)) found = static_cast<Candidate*>(this);
    return found != nullptr;
  }
};

// The system's marshalling code may pass an interface identifier that lies at any address; it is read bytewise.
inline IID AlignedIid(REFIID iid) {
  IID copy;
  std::memcpy(&copy, &iid, sizeof copy);
  return copy;
}

template <typename Class, typename... Arguments>
ComPtr<Class> MakeObject(Arguments&&... arguments) {
  return ComPtr<Class>::Adopt(new Class(std::forward<Arguments>(arguments)...));
}

// QueryInterface for something that has IUnknown and one more interface, and no reference count of its own.
template <typename Interface>
HRESULT QuerySoleInterface(Interface* self, REFIID iid, void** result) {
  if (!result) return E_POINTER;
  *result = nullptr;
  const IID wanted = AlignedIid(iid);
  if (wanted != IID_IUnknown && wanted != __uuidof(Interface)) return E_NOINTERFACE;
  self->AddRef();
  *result = self;
  return S_OK;
}
