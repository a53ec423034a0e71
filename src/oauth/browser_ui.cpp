#include "oauth/browser_ui.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "foundation/registry.h"
#include "foundation/text.h"

#include <exdisp.h>
#include <shellapi.h>

namespace {

constexpr std::wstring_view kIeAppPath = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE";
constexpr std::wstring_view kIeKey = L"SOFTWARE\\Microsoft\\Internet Explorer";
constexpr std::array<std::wstring_view, 3> kIeVersionValues = {L"svcUpdateVersion", L"svcVersion", L"version"};
constexpr std::wstring_view kBlankPage = L"about blank";

// The browser runs at medium integrity even when the caller is elevated.
constexpr CLSID kInternetExplorerMedium = {
    0xD5E8041D, 0x920F, 0x45E9, {0xB8, 0xFB, 0xB1, 0xDE, 0xB8, 0x2C, 0x6E, 0x5E}};
constexpr int kCreateAttempts = 60;
constexpr DWORD kCreateRetryMs = 500;
constexpr LONG kDefaultHeight = 800;
constexpr LONG kDefaultWidth = 640;
constexpr DWORD kBusyPollMs = 10;

constexpr DWORD kPassIntervalMs = 100;
constexpr DWORD kPrivateExitWaitMs = 10;
// The shell reports success with a value above this.
constexpr INT_PTR kShellErrorLimit = 32;

bool IsTrue(VARIANT_BOOL value) { return value == VARIANT_TRUE; }

struct TitleSearch {
  std::wstring_view title;
  bool closed = false;
};

// Ctrl+W closes the current tab or window in every browser. The keys go to whatever window has the focus, so they are
// sent only when the matched window is in the foreground: otherwise they would close someone's other work.
bool SendCloseKeys(HWND window) {
  SetForegroundWindow(window);
  if (GetForegroundWindow() != window) return false;
  std::array<INPUT, 4> keys = {};
  const std::array<std::pair<WORD, DWORD>, 4> strokes = {
      {{VK_CONTROL, 0}, {'W', 0}, {'W', KEYEVENTF_KEYUP}, {VK_CONTROL, KEYEVENTF_KEYUP}}};
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i].type = INPUT_KEYBOARD;
    keys[i].ki.wVk = strokes[i].first;
    keys[i].ki.dwFlags = strokes[i].second;
  }
  // One call, so that no other input falls between the strokes.
  return SendInput(static_cast<UINT>(keys.size()), keys.data(), sizeof(INPUT)) == keys.size();
}

BOOL CALLBACK OfferWindow(HWND window, LPARAM context) {
  TitleSearch& search = *reinterpret_cast<TitleSearch*>(context);
  if (!IsWindowVisible(window)) return TRUE;
  std::array<wchar_t, 1024> text;
  const int length = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  if (length <= 0 || std::wstring_view(text.data(), length).find(search.title) == std::wstring_view::npos) return TRUE;
  // The first match ends the pass; when it cannot be brought forward, a later pass tries again.
  search.closed = SendCloseKeys(window);
  return FALSE;
}

}  // namespace

std::wstring BrowserCommandLine(std::wstring_view programPath, bool isPrivate, std::wstring_view url) {
  std::wstring line = L"\"";
  line.append(programPath).append(L"\" -noframemerging");
  if (isPrivate) line.append(L" -private");
  // By the rules of CommandLineToArgvW: a quote would end the argument, and backslashes before the closing quote
  // would escape it. %22 is what a quote means in a URL anyway.
  std::wstring quoted;
  for (const wchar_t character : url) {
    if (character == L'"') {
      quoted.append(L"%22");
    } else {
      quoted += character;
    }
  }
  const size_t trailing = quoted.size() - (quoted.find_last_not_of(L'\\') + 1);
  quoted.append(trailing, L'\\');
  line.append(L" \"").append(quoted).append(L"\"");
  return line;
}

bool CloseWindowByTitle(std::wstring_view title) {
  if (title.empty()) return false;
  TitleSearch search{title};
  EnumWindows(OfferWindow, reinterpret_cast<LPARAM>(&search));
  return search.closed;
}

STDMETHODIMP CBrowserUi::OpenUrl(BSTR URL, VARIANT_BOOL* pVal) {
  return Return(pVal, [&] {
    if (!URL) return false;
    const std::wstring url(UpToNul(BstrView(URL)));
    const HINSTANCE result = ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWMAXIMIZED);
    return reinterpret_cast<INT_PTR>(result) > kShellErrorLimit;
  });
}

STDMETHODIMP CBrowserUi::OpenIEObject(BSTR URL, LONG Left, LONG Top, LONG Height, LONG Width, VARIANT_BOOL* pVal) {
  return Return(pVal, [&] {
    if (!URL) return false;
    ComPtr<IWebBrowser2> browser;
    // A browser that is just closing down refuses for a while.
    for (int attempt = 1;
         FAILED(CoCreateInstance(kInternetExplorerMedium, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(browser.Put())));
         ++attempt) {
      if (attempt == kCreateAttempts) return false;
      Sleep(kCreateRetryMs);
    }
    browser->put_Height(Height < 1 ? kDefaultHeight : Height);
    browser->put_Width(Width < 1 ? kDefaultWidth : Width);
    if (Left >= 0) browser->put_Left(Left);
    if (Top >= 0) browser->put_Top(Top);
    browser->put_MenuBar(VARIANT_FALSE);
    browser->put_ToolBar(0);

    const Bstr url(BstrView(URL));
    Variant none;
    if (FAILED(browser->Navigate(url.Get(), &none, &none, &none, &none))) {
      browser->Quit();
      return false;
    }
    browser->put_Visible(VARIANT_TRUE);
    SHANDLE_PTR handle = 0;
    if (SUCCEEDED(browser->get_HWND(&handle)) && IsWindow(reinterpret_cast<HWND>(handle))) {
      SetActiveWindow(reinterpret_cast<HWND>(handle));
    }
    VARIANT_BOOL busy = VARIANT_TRUE;
    while (SUCCEEDED(browser->get_Busy(&busy)) && busy != VARIANT_FALSE) {
      Sleep(kBusyPollMs);
    }
    return true;
  });
}

STDMETHODIMP CBrowserUi::GetLastError(BSTR* pVal) {
  // The object reports through its results alone.
  return Return(pVal, [] { return Bstr(); });
}

STDMETHODIMP CBrowserUi::OpenIE(BSTR URL, VARIANT_BOOL IsPrivate, VARIANT_BOOL* pVal) {
  return Return(pVal, [&] {
    const std::optional<std::wstring> program = ReadRegistryText(HKEY_LOCAL_MACHINE, kIeAppPath, L"");
    const bool isPrivate = IsTrue(IsPrivate);
    std::wstring line = BrowserCommandLine(program.value_or(L""), isPrivate, URL ? UpToNul(BstrView(URL)) : kBlankPage);
    if (isPrivate && program) privateProcess_.Reset();

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
      return false;
    }
    CloseHandle(started.hThread);
    UniqueKernelHandle process(started.hProcess);
    if (isPrivate) privateProcess_ = std::move(process);
    return true;
  });
}

STDMETHODIMP CBrowserUi::GetIEVersion(BSTR* pVal) {
  return Return(pVal, [] {
    for (const std::wstring_view name : kIeVersionValues) {
      if (const std::optional<std::wstring> version = ReadRegistryText(HKEY_LOCAL_MACHINE, kIeKey, name)) {
        return Bstr(*version);
      }
    }
    return Bstr(L"");
  });
}

STDMETHODIMP CBrowserUi::ClosePrivateIE() {
  if (privateProcess_) {
    TerminateProcess(privateProcess_.Get(), 0);
    privateProcess_.Reset();
  }
  return S_OK;
}

STDMETHODIMP CBrowserUi::IsPrivateIEClosed(VARIANT_BOOL* pVal) {
  return Return(pVal, [&] {
    if (!privateProcess_) return true;
    if (WaitForSingleObject(privateProcess_.Get(), kPrivateExitWaitMs) == WAIT_TIMEOUT) return false;
    privateProcess_.Reset();
    return true;
  });
}

STDMETHODIMP CBrowserUi::CloseBrowserByTitle(BSTR Title) {
  return Guard([&] { CloseWindowByTitle(UpToNul(BstrView(Title))); });
}

STDMETHODIMP CBrowserUi::CloseBrowserByTitleEx(BSTR Title, LONG TimeoutMs) {
  return Guard([&] {
    const std::wstring_view title = UpToNul(BstrView(Title));
    if (title.empty()) return;
    const LONG passes = std::max<LONG>(1, TimeoutMs / static_cast<LONG>(kPassIntervalMs));
    for (LONG pass = 1; !CloseWindowByTitle(title) && pass < passes; ++pass) {
      Sleep(kPassIntervalMs);
    }
  });
}
