// The entry points of the DLL.

#include "objects/module/server_module.h"

namespace {

// Shared by all the entry points, so a scope that DllInstall selects also holds for later
// registration calls.
constinit CPelorinObjModule server;

}  // namespace

// Nothing to set up: `server` is already initialized when the DLL is loaded.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, void*) { return TRUE; }

STDAPI DllCanUnloadNow() { return server.CanUnloadNow(); }
STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** result) {
  return server.GetClassObject(clsid, iid, result);
}
STDAPI DllRegisterServer() { return server.RegisterServer(); }
STDAPI DllUnregisterServer() { return server.UnregisterServer(); }
STDAPI DllInstall(BOOL install, const wchar_t* commandLine) { return server.Install(install, commandLine); }
