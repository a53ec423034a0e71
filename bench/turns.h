// Turn-taking between the driver and the floor, when BENCH_TURNS names a pair of events: each program waits for its own
// event before a turn and raises the other's after it. Neither works while the other is timed, and a machine whose
// speed drifts from one second to the next slows both alike, so their ratio holds.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

class Turns {
 public:
  // `mine` is "dll" or "floor"; the DLL goes first.
  explicit Turns(const wchar_t* mine) {
    wchar_t name[128];
    if (GetEnvironmentVariableW(L"BENCH_TURNS", name, ARRAYSIZE(name)) == 0) return;
    wchar_t length[16];
    if (GetEnvironmentVariableW(L"BENCH_TURN_MESSAGES", length, ARRAYSIZE(length)) != 0) {
      messages_ = std::max(1, _wtoi(length));
    }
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

  // Before each message: the first of a turn waits for it.
  void Wait() {
    if (own_ && begun_++ % messages_ == 0 && WaitForSingleObject(own_, kLongest) != WAIT_OBJECT_0) {
      Stop("waiting for the turn");
    }
  }
  // After each message: the last of a turn passes it on.
  void Pass() {
    if (other_ && ++ended_ % messages_ == 0) SetEvent(other_);
  }
  // After the last message, whatever the count.
  void End() const {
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
  // Messages a turn, BENCH_TURN_MESSAGES: enough that the work of a message runs as it does when messages follow one
  // another, with the program's code and data at hand, and few enough that the machine's speed cannot drift much
  // within a turn.
  int messages_ = 20;
  int begun_ = 0;
  int ended_ = 0;
};
