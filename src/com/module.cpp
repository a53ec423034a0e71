#include "com/module.h"

#include <atomic>

#include "com/error.h"

// The linker places this symbol at the first byte of the image, whose address is the module's handle.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

constexpr DWORD kLongestPath = 32768;

std::atomic<long> lockCount = 0;

}  // namespace

HMODULE ThisModule() { return reinterpret_cast<HMODULE>(&__ImageBase); }

std::wstring ThisModulePath() {
  std::wstring path(kLongestPath, L'\0');
  path.resize(GetModuleFileNameW(ThisModule(), path.data(), kLongestPath));
  if (path.empty()) throw ComError(HRESULT_FROM_WIN32(GetLastError()));
  return path;
}

void LockModule() { ++lockCount; }
void UnlockModule() { --lockCount; }
bool IsModuleLocked() { return lockCount > 0; }
