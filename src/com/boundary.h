// The boundary between callers and the component. Every COM member is one call to a function of this file, so that
// no exception leaves it, a NULL result pointer gives E_POINTER, and the result is set on every path.
#pragma once

#include <string_view>
#include <type_traits>

#include "com/com_ptr.h"
#include "foundation/automation.h"

// The HRESULT for the exception being handled. Call it from a catch block only.
HRESULT ResultOfException() noexcept;

// Runs `body`, which returns an HRESULT or nothing (meaning S_OK).
template <typename Body>
HRESULT Guard(Body&& body) noexcept {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      return S_OK;
    } else {
      static_assert(std::is_same_v<decltype(body()), HRESULT>);
      return body();
    }
  } catch (...) {
    return ResultOfException();
  }
}

// Hands a value to the caller, and with it the ownership.
inline void HandOver(VARIANT_BOOL* result, bool value) { *result = ToVariantBool(value); }
inline void HandOver(BSTR* result, Bstr value) { *result = value.Release(); }
inline void HandOver(VARIANT* result, Variant value) { *result = value.Release(); }
inline void HandOver(ULONGLONG* result, ULONGLONG value) { *result = value; }
inline void HandOver(DATE* result, DATE value) { *result = value; }

template <typename Number>
requires std::is_integral_v<Number> || std::is_enum_v<Number>
void HandOver(LONG* result, Number value) { *result = static_cast<LONG>(value); }

template <typename Interface, typename Object>
void HandOver(Interface** result, ComPtr<Object> value) {
  *result = value.Detach();
}

// Returns what `compute` gives. If that throws, the result is zero, false or NULL.
template <typename Result, typename Compute>
HRESULT Return(Result* result, Compute&& compute) noexcept {
  if (!result) return E_POINTER;
  *result = Result{};
  return Guard([&] { HandOver(result, compute()); });
}

template <typename Result, typename Value>
HRESULT ReturnValue(Result* result, const Value& value) noexcept {
  return Return(result, [&] { return value; });
}

HRESULT ReturnText(BSTR* result, std::string_view text, UINT codePage) noexcept;

// Returns the outcome that `compute` gives, 0 for success. If that throws, the result is 1, so that no caller can
// take a failure for a success.
template <typename Compute>
HRESULT ReturnOutcome(LONG* result, Compute&& compute) noexcept {
  if (!result) return E_POINTER;
  *result = 1;
  return Guard([&] { *result = compute(); });
}

// Returns 0 when `attempt` gives true, and 1 when it gives false or throws.
template <typename Attempt>
HRESULT ReturnStatus(LONG* result, Attempt&& attempt) noexcept {
  if (!result) return E_POINTER;
  *result = 1;
  return Guard([&] { *result = attempt() ? 0 : 1; });
}
