#include "foundation/safe_array.h"

#include <algorithm>
#include <new>
#include <span>
#include <utility>

#include "foundation/bytes.h"

namespace {

constexpr VARTYPE kIntegerTypes[] = {VT_I1, VT_I2, VT_I4, VT_I8, VT_UI1, VT_UI2, VT_UI4};

// NULL when the value is not an array, or is one that was declared and never given a size.
SAFEARRAY* ArrayIn(const VARIANT& value) {
  if (!V_ISARRAY(&value)) return nullptr;
  if (!V_ISBYREF(&value)) return value.parray;
  return value.pparray ? *value.pparray : nullptr;
}

std::optional<std::string> LowBytes(std::span<const VARIANT> elements) {
  std::string bytes;
  bytes.reserve(elements.size());
  for (const VARIANT& element : elements) {
    if (std::ranges::count(kIntegerTypes, element.vt) == 0) return std::nullopt;
    bytes += element.cVal;  // The integers share their first byte, which is the low one.
  }
  return bytes;
}

std::optional<std::string> ArrayToBytes(const VARIANT& value) {
  SAFEARRAY* const array = ArrayIn(value);
  if (!array || array->cDims != 1 || FAILED(SafeArrayLock(array))) return std::nullopt;
  const ScopeExit unlock([array] { SafeArrayUnlock(array); });

  const size_t count = array->rgsabound[0].cElements;
  if (count > 0 && !array->pvData) return std::nullopt;
  if (array->cbElements == 1) return std::string(BytesView(array->pvData, count));
  if ((value.vt & VT_TYPEMASK) != VT_VARIANT || array->cbElements != sizeof(VARIANT)) return std::nullopt;
  return LowBytes({static_cast<const VARIANT*>(array->pvData), count});
}

}  // namespace

Variant BytesToSafeArray(std::string_view bytes) {
  Variant result;
  if (bytes.empty()) return result;

  // The bounds of an array are signed.
  if (!std::in_range<LONG>(bytes.size())) throw std::bad_alloc();
  result.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  if (!result.parray) throw std::bad_alloc();
  result.vt = VT_ARRAY | VT_UI1;
  bytes.copy(static_cast<char*>(result.parray->pvData), bytes.size());
  return result;
}

std::optional<std::string> SafeArrayToBytes(const VARIANT& value) {
  switch (value.vt) {
    case VT_BSTR: return std::string(BytesView(value.bstrVal, SysStringByteLen(value.bstrVal)));
    case VT_BYREF | VT_VARIANT: return value.pvarVal ? ArrayToBytes(*value.pvarVal) : std::nullopt;
    default: return ArrayToBytes(value);
  }
}
