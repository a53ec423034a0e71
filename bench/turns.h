// Turn-taking between the driver and the floor, message by message, when BENCH_TURNS names a pair of events: each
// program waits for its own event before a message and raises the other's after it. Neither works while the other is
// timed, and a machine whose speed drifts from one second to the next slows both alike, so their ratio holds.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class Turns {
 public:
  // `mine` is "dll" or "floor"; the DLL goes first.
  explicit Turns(const wchar_t* mine) {
    wchar_t name[128];
    if (GetEnvironmentVariableW(L"BENCH_TURNS", name, ARRAYSIZE(name)) == 0) return;
    const std::wstring base = std::wstring(L"Local\\") + name + L"-";
    const bool dll = std::wstring(mine) == L"dll";
    dll_ = CreateEventW(nullptr, FALSE, TRUE, (base + L"dll").c_str());
    floor_ = CreateEventW(nullptr, FALSE, FALSE, (base + L"floor").c_str());
    if (!dll_ || !floor_) Stop("CreateEvent");
    own_ = dll ? dll_ : floor_;
    other_ = dll ? floor_ : dll_;
  }
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;
  ~Turns() {
    if (dll_) CloseHandle(dll_);
    if (floor_) CloseHandle(floor_);
  }

  void Wait() const {
    if (own_ && WaitForSingleObject(own_, kLongest) != WAIT_OBJECT_0) Stop("waiting for the turn");
  }
  void Pass() const {
    if (other_) SetEvent(other_);
  }

 private:
  static constexpr DWORD kLongest = 60000;

  [[noreturn]] static void Stop(const char* what) {
    std::fprintf(stderr, "%s failed: %lu\n", what, GetLastError());
    std::exit(3);
  }

  HANDLE dll_ = nullptr;
  HANDLE floor_ = nullptr;
  HANDLE own_ = nullptr;
  HANDLE other_ = nullptr;
};
