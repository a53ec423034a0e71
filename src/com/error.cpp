/*
 * Builds a COM error object from a description and leaves it with the calling thread.
 */
#include "com/error.h"

#include "com/com_ptr.h"
#include "foundation/code_page.h"

HRESULT RaiseRichError(REFCLSID source, REFIID iid, std::string_view description) {
  ComPtr<ICreateErrorInfo> draft;
  ComPtr<IErrorInfo> info;
  if (SUCCEEDED(CreateErrorInfo(draft.Put()))) {
    UniqueHandle<LPOLESTR, CoTaskMemFree> progId;
    if (SUCCEEDED(ProgIDFromCLSID(source, progId.Put()))) draft->SetSource(progId.Get());
    draft->SetGUID(iid);
    draft->SetDescription(CodePageToBstr(description, CP_ACP).Get());
    info = draft.As<IErrorInfo>();
  }
  // If no error object could be made, `info` is empty and this clears an earlier error.
  SetErrorInfo(0, info.Get());
  return DISP_E_EXCEPTION;
}
