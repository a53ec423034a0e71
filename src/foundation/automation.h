// Owners for the OLE Automation value types.
#pragma once

#include <concepts>
#include <string_view>

#include "foundation/handles.h"

// The characters of a BSTR, embedded NULs included. A NULL BSTR is an empty text.
inline std::wstring_view BstrView(BSTR text) { return {text ? text : L"", SysStringLen(text)}; }

class Bstr : public UniqueHandle<BSTR, SysFreeString> {
 public:
  Bstr() = default;
  // Copies the text; the result is never NULL. Throws std::bad_alloc.
  explicit Bstr(std::wstring_view text);
  // A BSTR is also a wchar_t*, so the compiler could not tell copying from adopting: say BstrView or Adopt.
  explicit Bstr(std::same_as<BSTR> auto) = delete;

  static Bstr Adopt(BSTR text);

  std::wstring_view View() const { return BstrView(Get()); }
};

// A VARIANT that clears itself. It adds no field, so an array of them is an array of VARIANTs.
class Variant : public VARIANT {
 public:
  Variant() : VARIANT{} {}
  explicit Variant(LONG value);
  explicit Variant(Bstr text);
  explicit Variant(IDispatch* object);
  Variant(Variant&& other) noexcept : VARIANT(other.Release()) {}
  Variant& operator=(Variant&& other) noexcept;
  ~Variant() { Clear(); }

  static Variant Boolean(bool value);
  static Variant ByReference(BSTR* value);
  static Variant ByReference(LONG* value);
  static Variant ByReference(VARIANT_BOOL* value);

  // Clears the value and gives its place to a function that returns one through a pointer.
  VARIANT* Put();
  [[nodiscard]] VARIANT Release();

 private:
  void Clear();
};

constexpr VARIANT_BOOL ToVariantBool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }
