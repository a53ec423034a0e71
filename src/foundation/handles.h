// Owners for Windows handles. Clean-up never disturbs the last error that a caller is about to read.
#pragma once

#include <utility>

#include "idl/platform.h"

// Restores the thread's last-error value at the end of the scope.
class LastErrorGuard {
 public:
  LastErrorGuard() = default;
  LastErrorGuard(const LastErrorGuard&) = delete;
  LastErrorGuard& operator=(const LastErrorGuard&) = delete;
  ~LastErrorGuard() { ::SetLastError(saved_); }

 private:
  DWORD saved_ = ::GetLastError();
};

// Owns one handle, which `Close` releases. `Invalid` is the value that means "none", as an integer because
// INVALID_HANDLE_VALUE is not a constant expression.
template <typename Handle, auto Close, auto Invalid = 0>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(Handle handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  ~UniqueHandle() { Reset(); }

  explicit operator bool() const { return handle_ != None(); }
  Handle Get() const { return handle_; }

  // Closes the handle and gives its place to a function that returns one through a pointer.
  Handle* Put() {
    Reset();
    return &handle_;
  }

  // The place of the handle, for a function that may free it and leave another there.
  Handle* Address() { return &handle_; }

  [[nodiscard]] Handle Release() { return std::exchange(handle_, None()); }

  void Reset(Handle handle = None()) {
    const Handle old = std::exchange(handle_, handle);
    if (old == None()) return;
    const LastErrorGuard keepLastError;
    Close(old);
  }

 private:
  static Handle None() { return (Handle)(INT_PTR)Invalid; }  // Handles are pointers or integers.

  Handle handle_ = None();
};

// Runs an action at the end of the scope, however the scope is left.
template <typename Action>
class ScopeExit {
 public:
  explicit ScopeExit(Action action) : action_(std::move(action)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    const LastErrorGuard keepLastError;
    action_();
  }

 private:
  Action action_;
};

using UniqueKernelHandle = UniqueHandle<HANDLE, CloseHandle>;
using UniqueFile = UniqueHandle<HANDLE, CloseHandle, -1>;
using UniqueFindHandle = UniqueHandle<HANDLE, FindClose, -1>;
using UniqueRegistryKey = UniqueHandle<HKEY, RegCloseKey>;
using UniqueSafeArray = UniqueHandle<SAFEARRAY*, SafeArrayDestroy>;
using UniqueSocket = UniqueHandle<SOCKET, closesocket, INVALID_SOCKET>;
