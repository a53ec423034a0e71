// The owning pointer to a COM object. It is our own because the Attach of MinGW-w64's WRL adds a reference.
#pragma once

#include <concepts>
#include <utility>

#include "idl/platform.h"

template <typename Object>
class ComPtr {
 public:
  ComPtr() = default;
  // Adds a reference.
  ComPtr(Object* object) : object_(object) {
    if (object_) object_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.object_) {}
  ComPtr(ComPtr&& other) noexcept : object_(other.Detach()) {}
  template <std::derived_from<Object> Derived>
  ComPtr(ComPtr<Derived> other) : object_(other.Detach()) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  // Takes over the caller's reference.
  static ComPtr Adopt(Object* object) {
    ComPtr owner;
    owner.object_ = object;
    return owner;
  }

  explicit operator bool() const { return object_ != nullptr; }
  Object* operator->() const { return object_; }
  Object* Get() const { return object_; }

  // Releases the object and gives its place to a function that returns one through a pointer.
  Object** Put() {
    Reset();
    return &object_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }

  [[nodiscard]] Object* Detach() { return std::exchange(object_, nullptr); }

  void Reset() {
    if (Object* const old = Detach()) old->Release();
  }

  // Another interface of the same object; empty when there is no object or it has no such interface.
  template <typename Interface>
  ComPtr<Interface> As() const {
    ComPtr<Interface> other;
    if (object_) object_->QueryInterface(__uuidof(Interface), other.PutVoid());
    return other;
  }

 private:
  Object* object_ = nullptr;
};
