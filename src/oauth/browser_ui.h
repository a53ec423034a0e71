// The BrowserUi object: shows the user an OAuth 2.0 sign-in page in a browser and takes it away again.
#pragma once

#include "com/dual_object.h"
#include "foundation/handles.h"
#include "idl/interfaces.h"

class CBrowserUi final : public DualObject<IBrowserUi> {
 public:
  STDMETHODIMP OpenUrl(BSTR URL, VARIANT_BOOL* pVal) override;
  STDMETHODIMP OpenIEObject(BSTR URL, LONG Left, LONG Top, LONG Height, LONG Width, VARIANT_BOOL* pVal) override;
  STDMETHODIMP GetLastError(BSTR* pVal) override;
  STDMETHODIMP OpenIE(BSTR URL, VARIANT_BOOL IsPrivate, VARIANT_BOOL* pVal) override;
  STDMETHODIMP GetIEVersion(BSTR* pVal) override;
  STDMETHODIMP ClosePrivateIE() override;
  STDMETHODIMP IsPrivateIEClosed(VARIANT_BOOL* pVal) override;
  STDMETHODIMP CloseBrowserByTitle(BSTR Title) override;
  STDMETHODIMP CloseBrowserByTitleEx(BSTR Title, LONG TimeoutMs) override;

 private:
  // The private browser that OpenIE started. Its final release lets the process run on.
  UniqueKernelHandle privateProcess_;
};

// The command line that starts the browser at `programPath` with `url` as one argument, whatever characters it holds.
std::wstring BrowserCommandLine(std::wstring_view programPath, bool isPrivate, std::wstring_view url);

// One pass of closing by title: true when a window was closed.
bool CloseWindowByTitle(std::wstring_view title);
