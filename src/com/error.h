// COM errors: as an exception inside the component, and as error information for its callers.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "idl/platform.h"

// A failure that ends the whole call. `what()` is its description in the ANSI code page, and may be empty.
class ComError : public std::runtime_error {
 public:
  explicit ComError(HRESULT code, const std::string& description = {}) : runtime_error(description), code_(code) {}

  HRESULT Code() const { return code_; }

 private:
  HRESULT code_;
};

inline void ThrowIfFailed(HRESULT result) {
  if (FAILED(result)) throw ComError(result);
}

// Leaves a description (ANSI) for the caller of a member of `iid`, with the ProgID of `source` as its origin.
// Returns DISP_E_EXCEPTION, which is what that member returns.
HRESULT RaiseRichError(REFCLSID source, REFIID iid, std::string_view description);
