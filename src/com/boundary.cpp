#include "com/boundary.h"

#include <new>

#include "com/error.h"
#include "foundation/code_page.h"

HRESULT ResultOfException() noexcept {
  // The caller would take the description of an earlier error for this one's.
  SetErrorInfo(0, nullptr);
  try {
    throw;
  } catch (const ComError& error) {
    return error.Code();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::length_error&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT ReturnText(BSTR* result, std::string_view text, UINT codePage) noexcept {
  return Return(result, [&] { return CodePageToBstr(text, codePage); });
}
