// Stands in for a browser in the tests: it writes its arguments to the file named by PELORIN_BROWSER_LOG and, when
// asked to, shows a window that records the keys it receives.
//
//   browser_stand_in <arguments as a browser gets them>    records them; stays while "-private" is among them
//   browser_stand_in --window <title> [--disabled]         shows a window until it receives Ctrl+W

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "browser_log.h"
#include "foundation/code_page.h"
#include "idl/platform.h"

#include <shellapi.h>

namespace {

// A test that has failed must not leave a window behind.
constexpr UINT kLifetimeMs = 60'000;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_KEYDOWN:
      if (wParam == 'W' && GetKeyState(VK_CONTROL) < 0) {
        wchar_t title[256] = L"";
        GetWindowTextW(window, title, 256);
        Record(std::wstring(L"Ctrl+W ") + title);
        DestroyWindow(window);
      }
      return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    case WM_TIMER: DestroyWindow(window); return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

int ShowWindowUntilClosed(const std::wstring& title, bool disabled) {
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"PelorinBrowserStandIn";
  RegisterClassW(&windowClass);
  const HWND window =
      CreateWindowExW(0, windowClass.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, CW_USEDEFAULT,
                      CW_USEDEFAULT, 400, 300, nullptr, nullptr, windowClass.hInstance, nullptr);
  if (!window) return 1;
  if (disabled) EnableWindow(window, FALSE);
  SetTimer(window, 1, kLifetimeMs, nullptr);
  Record(L"window " + title);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> words(arguments + 1, arguments + count);
  LocalFree(arguments);

  if (!words.empty() && words[0] == L"--window") {
    const bool disabled = words.size() > 2 && words[2] == L"--disabled";
    return ShowWindowUntilClosed(words.size() > 1 ? words[1] : L"", disabled);
  }
  std::wstring line = L"started";
  for (const std::wstring& word : words) {
    line += L" <" + word + L">";
  }
  Record(line);
  for (const std::wstring& word : words) {
    if (word == L"-private") Sleep(kLifetimeMs);
  }
  return 0;
}
