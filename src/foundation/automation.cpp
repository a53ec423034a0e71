#include "foundation/automation.h"

#include <limits>
#include <new>

Bstr::Bstr(std::wstring_view text) {
  if (text.size() <= std::numeric_limits<INT>::max() / sizeof(wchar_t)) {
    Reset(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
  }
  if (!*this) throw std::bad_alloc();
}

Bstr Bstr::Adopt(BSTR text) {
  Bstr owner;
  owner.Reset(text);
  return owner;
}

Variant::Variant(LONG value) : Variant() {
  vt = VT_I4;
  lVal = value;
}

Variant::Variant(Bstr text) : Variant() {
  vt = VT_BSTR;
  bstrVal = text.Release();
}

Variant::Variant(IDispatch* object) : Variant() {
  vt = VT_DISPATCH;
  pdispVal = object;
  if (object) object->AddRef();
}

Variant& Variant::operator=(Variant&& other) noexcept {
  const VARIANT value = other.Release();
  *Put() = value;
  return *this;
}

Variant Variant::Boolean(bool value) {
  Variant result;
  result.vt = VT_BOOL;
  result.boolVal = ToVariantBool(value);
  return result;
}

namespace {

Variant Reference(VARTYPE type, void* value) {
  Variant result;
  result.vt = VT_BYREF | type;
  result.byref = value;
  return result;
}

}  // namespace

Variant Variant::ByReference(BSTR* value) { return Reference(VT_BSTR, value); }
Variant Variant::ByReference(LONG* value) { return Reference(VT_I4, value); }
Variant Variant::ByReference(VARIANT_BOOL* value) { return Reference(VT_BOOL, value); }

VARIANT* Variant::Put() {
  Clear();
  return this;
}

VARIANT Variant::Release() { return std::exchange(static_cast<VARIANT&>(*this), VARIANT{}); }

void Variant::Clear() {
  const LastErrorGuard keepLastError;
  VariantClear(this);
}
