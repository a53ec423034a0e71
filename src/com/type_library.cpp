#include "com/type_library.h"

#include <mutex>
#include <vector>

#include "com/error.h"
#include "com/module.h"
#include "foundation/handles.h"
#include "idl/interfaces.h"

namespace {

constexpr WORD kMajorVersion = 1;
constexpr WORD kMinorVersion = 0;
// The registry keeps the 32-bit and the 64-bit type library apart, under win32 and win64 of the same version.
constexpr SYSKIND kThisPlatform = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;

// The pointers are bare on purpose: no destructor may release them while the process or the DLL is going down.
struct CachedTypeInfo {
  IID iid;
  ITypeInfo* info;
};

std::mutex cacheLock;
std::vector<CachedTypeInfo> cache;

// The per-user functions are missing from older systems, where importing them would keep the DLL from loading.
template <typename Function>
Function* AutomationFunction(const char* name) {
  const FARPROC address = GetProcAddress(GetModuleHandleW(L"oleaut32.dll"), name);
  if (!address) throw ComError(HRESULT_FROM_WIN32(GetLastError()));
  return reinterpret_cast<Function*>(reinterpret_cast<void*>(address));
}

}  // namespace

ComPtr<ITypeInfo> OwnTypeInfo(REFIID iid) {
  const std::lock_guard lock(cacheLock);
  for (const CachedTypeInfo& entry : cache) {
    if (entry.iid == iid) return entry.info;
  }

  // The library in this DLL's own resources, not the one the registry names: without registration (side-by-side
  // manifests) there is none there, and with two copies registered at different paths the registry names the other.
  ComPtr<ITypeLib> library;
  ComPtr<ITypeInfo> info;
  ThrowIfFailed(LoadTypeLibEx(ThisModulePath().c_str(), REGKIND_NONE, library.Put()));
  ThrowIfFailed(library->GetTypeInfoOfGuid(iid, info.Put()));
  cache.push_back({iid, info.Get()});
  info->AddRef();
  return info;
}

void ReleaseTypeInfos() {
  const std::lock_guard lock(cacheLock);
  for (const CachedTypeInfo& entry : cache) {
    entry.info->Release();
  }
  cache.clear();
}

void RegisterTypeLibrary(RegistrationScope scope) {
  std::wstring path = ThisModulePath();
  ComPtr<ITypeLib> library;
  ThrowIfFailed(LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.Put()));
  if (scope == RegistrationScope::User) {
    const auto forUser = AutomationFunction<decltype(RegisterTypeLib)>("RegisterTypeLibForUser");
    ThrowIfFailed(forUser(library.Get(), path.data(), nullptr));
  } else {
    ThrowIfFailed(RegisterTypeLib(library.Get(), path.data(), nullptr));
  }
}

void UnregisterTypeLibrary(RegistrationScope scope) {
  const auto unregister = scope == RegistrationScope::User
                              ? AutomationFunction<decltype(UnRegisterTypeLib)>("UnRegisterTypeLibForUser")
                              : UnRegisterTypeLib;
  ThrowIfFailed(unregister(LIBID_PelorinObjLib, kMajorVersion, kMinorVersion, LOCALE_NEUTRAL, kThisPlatform));
}
