// Runs a program on a desktop of its own, and ends with its exit code. The first program on a new desktop makes Wine
// start that desktop's window manager with its environment, so a DISPLAY given here gives the desktop real windows
// whatever the other tests of the prefix did before.
//
//   on_desktop <desktop name> <program> [arguments...]

#include <string>

#include "foundation/handles.h"

#include <shellapi.h>

int main() {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!words || count < 3) return 2;
  const std::wstring name = words[1];
  std::wstring command;
  for (int index = 2; index < count; ++index) {
    command += std::wstring(index > 2 ? L" \"" : L"\"") + words[index] + L"\"";
  }
  LocalFree(words);

  const HDESK desktop = CreateDesktopW(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  if (!desktop) return 3;
  // The program ends with this one, whoever ends it.
  const UniqueKernelHandle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::wstring desktopPath = L"WinSta0\\" + name;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktopPath.data();
  PROCESS_INFORMATION started = {};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                      &started)) {
    return 4;
  }
  const UniqueKernelHandle process(started.hProcess);
  const UniqueKernelHandle thread(started.hThread);
  AssignProcessToJobObject(job.Get(), process.Get());
  ResumeThread(thread.Get());
  WaitForSingleObject(process.Get(), INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.Get(), &code);
  return static_cast<int>(code);
}
