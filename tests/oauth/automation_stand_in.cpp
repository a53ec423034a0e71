// Stands in for the browser's automation server in the tests: a local server of the class that BrowserUi asks for,
// which writes what it is told to the file named by PELORIN_BROWSER_LOG and ends when its last client lets go.

#include <atomic>
#include <string>

#include "browser_log.h"
#include "foundation/automation.h"
#include "foundation/code_page.h"

#include <exdisp.h>

namespace {

constexpr CLSID kInternetExplorerMedium = {
    0xD5E8041D, 0x920F, 0x45E9, {0xB8, 0xFB, 0xB1, 0xDE, 0xB8, 0x2C, 0x6E, 0x5E}};
// A test that has failed must not leave the server behind.
constexpr UINT kLifetimeMs = 60'000;

// Writes a line such as "Visible -1", which is what VARIANT_TRUE gives as a number, and answers
// S_OK so that a setter can return the result of this call.
HRESULT RecordNumber(const wchar_t* name, long value) {
  Record(std::wstring(name) + L" " + std::to_wstring(value));
  return S_OK;
}

// One object serves the whole process. The methods that answer E_NOTIMPL are here because a class
// with a pure virtual method left over could not be instantiated. The object lives on main's
// stack, so the last Release ends the message loop and deletes nothing.
class StandInBrowser final : public IWebBrowser2 {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** result) override {
    if (!result) return E_POINTER;
    *result = nullptr;
    // These five interfaces form one chain of inheritance, so a single pointer serves them. The
    // result is already null when an unknown one is refused, as COM expects.
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IWebBrowser && iid != IID_IWebBrowserApp
        && iid != IID_IWebBrowser2) {
      return E_NOINTERFACE;
    }
    *result = static_cast<IWebBrowser2*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
  STDMETHODIMP_(ULONG) Release() override {
    const ULONG left = --references_;
    // PostQuitMessage puts the quit into the queue of the calling thread. COM delivers a client's
    // calls on main's thread, so it is main's loop that ends.
    if (left == 0) PostQuitMessage(0);
    return left;
  }

  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // With neither names nor Invoke, a client has to call through the interface's own methods and
  // not by late binding.
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  STDMETHODIMP GoBack() override { return E_NOTIMPL; }
  STDMETHODIMP GoForward() override { return E_NOTIMPL; }
  STDMETHODIMP GoHome() override { return E_NOTIMPL; }
  STDMETHODIMP GoSearch() override { return E_NOTIMPL; }
  STDMETHODIMP Navigate(BSTR URL, VARIANT*, VARIANT*, VARIANT*, VARIANT*) override {
    Record(L"Navigate " + std::wstring(BstrView(URL)));
    return S_OK;
  }
  STDMETHODIMP Refresh() override { return E_NOTIMPL; }
  STDMETHODIMP Refresh2(VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP Stop() override { return E_NOTIMPL; }
  STDMETHODIMP get_Application(IDispatch**) override { return E_NOTIMPL; }
  STDMETHODIMP get_Parent(IDispatch**) override { return E_NOTIMPL; }
  STDMETHODIMP get_Container(IDispatch**) override { return E_NOTIMPL; }
  STDMETHODIMP get_Document(IDispatch**) override { return E_NOTIMPL; }
  STDMETHODIMP get_TopLevelContainer(VARIANT_BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP get_Type(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP get_Left(LONG*) override { return E_NOTIMPL; }
  // Position, size and visibility are logged in the order they are set and kept nowhere, as there
  // is no window to apply them to.
  STDMETHODIMP put_Left(LONG Left) override { return RecordNumber(L"Left", Left); }
  STDMETHODIMP get_Top(LONG*) override { return E_NOTIMPL; }
  STDMETHODIMP put_Top(LONG Top) override { return RecordNumber(L"Top", Top); }
  STDMETHODIMP get_Width(LONG*) override { return E_NOTIMPL; }
  STDMETHODIMP put_Width(LONG Width) override { return RecordNumber(L"Width", Width); }
  STDMETHODIMP get_Height(LONG*) override { return E_NOTIMPL; }
  STDMETHODIMP put_Height(LONG Height) override { return RecordNumber(L"Height", Height); }
  STDMETHODIMP get_LocationName(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP get_LocationURL(BSTR*) override { return E_NOTIMPL; }
  // The counter goes up with each call and Navigate does not reset it: call 1 answers true, call 2
  // answers false with "Loaded" in the log, and a later call logs "Loaded" again.
  STDMETHODIMP get_Busy(VARIANT_BOOL* pBool) override {
    // Busy for the first look, as a page that is still loading.
    *pBool = busyPolls_++ == 0 ? VARIANT_TRUE : VARIANT_FALSE;
    if (*pBool == VARIANT_FALSE) Record(L"Loaded");
    return S_OK;
  }
  // The process goes on after this until the last reference is released or the timer fires.
  STDMETHODIMP Quit() override {
    Record(L"Quit");
    return S_OK;
  }
  STDMETHODIMP ClientToWindow(int*, int*) override { return E_NOTIMPL; }
  STDMETHODIMP PutProperty(BSTR, VARIANT) override { return E_NOTIMPL; }
  STDMETHODIMP GetProperty(BSTR, VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP get_Name(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP get_HWND(SHANDLE_PTR* pHWND) override {
    *pHWND = 0;
    return S_OK;
  }
  STDMETHODIMP get_FullName(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP get_Path(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP get_Visible(VARIANT_BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP put_Visible(VARIANT_BOOL Value) override { return RecordNumber(L"Visible", Value); }
  STDMETHODIMP get_StatusBar(VARIANT_BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP put_StatusBar(VARIANT_BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP get_StatusText(BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP put_StatusText(BSTR) override { return E_NOTIMPL; }
  STDMETHODIMP get_ToolBar(int*) override { return E_NOTIMPL; }
  STDMETHODIMP put_ToolBar(int Value) override { return RecordNumber(L"ToolBar", Value); }
  STDMETHODIMP get_MenuBar(VARIANT_BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP put_MenuBar(VARIANT_BOOL Value) override { return RecordNumber(L"MenuBar", Value); }
  STDMETHODIMP get_FullScreen(VARIANT_BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP put_FullScreen(VARIANT_BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP Navigate2(VARIANT*, VARIANT*, VARIANT*, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP QueryStatusWB(OLECMDID, OLECMDF*) override { return E_NOTIMPL; }
  STDMETHODIMP ExecWB(OLECMDID, OLECMDEXECOPT, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP ShowBrowserBar(VARIANT*, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP get_ReadyState(READYSTATE*) override { return E_NOTIMPL; }
  STDMETHODIMP get_Offline(VARIANT_BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP put_Offline(VARIANT_BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP get_Silent(VARIANT_BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP put_Silent(VARIANT_BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP get_RegisterAsBrowser(VARIANT_BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP put_RegisterAsBrowser(VARIANT_BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP get_RegisterAsDropTarget(VARIANT_BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP put_RegisterAsDropTarget(VARIANT_BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP get_TheaterMode(VARIANT_BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP put_TheaterMode(VARIANT_BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP get_AddressBar(VARIANT_BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP put_AddressBar(VARIANT_BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP get_Resizable(VARIANT_BOOL*) override { return E_NOTIMPL; }
  STDMETHODIMP put_Resizable(VARIANT_BOOL) override { return E_NOTIMPL; }

 private:
  // Starts at 0 because main's own hold on the object is not counted; the first reference is the
  // one that CreateInstance hands out.
  std::atomic<ULONG> references_ = 0;
  int busyPolls_ = 0;
};

// Hands out the same browser whenever it is asked. It lives on main's stack too, so its reference
// counts are fixed numbers that free nothing, and QueryInterface can leave out AddRef.
class Factory final : public IClassFactory {
 public:
  explicit Factory(StandInBrowser& browser) : browser_(browser) {}

  STDMETHODIMP QueryInterface(REFIID iid, void** result) override {
    if (!result) return E_POINTER;
    *result = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *result = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** result) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    // Logged before the interface is checked, so a refused one leaves this line as well. On
    // success QueryInterface has added the client's reference.
    Record(L"created");
    return browser_.QueryInterface(iid, result);
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

 private:
  StandInBrowser& browser_;
};

}  // namespace

int main() {
  // In a single-threaded apartment, calls from other processes arrive as messages, so nothing is
  // answered unless the loop below runs.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  StandInBrowser browser;
  Factory factory(browser);
  DWORD registration = 0;
  // Single use gives this process to one client; the next activation starts another process, where
  // get_Busy counts from 0 again.
  if (FAILED(CoRegisterClassObject(kInternetExplorerMedium, &factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE,
                                   &registration))) {
    return 1;
  }
  // Without a window the timer message goes to the thread's queue, where the loop sees it and
  // stops after 60 seconds.
  SetTimer(nullptr, 0, kLifetimeMs, nullptr);
  MSG message;
  // GetMessageW returns 0 for the quit message and -1 for an error, and both end the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0 && message.message != WM_TIMER) {
    DispatchMessageW(&message);
  }
  // Revoked while factory and browser still exist, and before COM is closed for the thread.
  CoRevokeClassObject(registration);
  CoUninitialize();
  return 0;
}
