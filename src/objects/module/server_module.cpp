/*
 * Answers COM's requests for class objects and for unloading, and writes or removes the
 * registration. Both directions run in the system locale and build their Registrar from scope_,
 * which Install may set beforehand.
 */
#include "objects/module/server_module.h"

#include <cwchar>

#include "com/boundary.h"
#include "com/type_library.h"
#include "idl/interfaces.h"
#include "idl/resource_ids.h"
#include "objects/module/object_map.h"

namespace {

// What is registered must not depend on the language of the thread that happens to do it.
template <typename Steps>
HRESULT InSystemLocale(Steps steps) {
  // The old locale is saved before the change and restored on every way out.
  const ScopeExit restore([saved = GetThreadLocale()] { SetThreadLocale(saved); });
  SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
  return Guard(steps);
}

}  // namespace

// The type infos are released only once nothing locks the module.
HRESULT CPelorinObjModule::CanUnloadNow() { return IsModuleLocked() ? S_FALSE : Guard(ReleaseTypeInfos); }

HRESULT CPelorinObjModule::GetClassObject(REFCLSID clsid, REFIID iid, void** result) {
  if (!result) return E_POINTER;
  *result = nullptr;
  for (ObjectMapEntry& entry : ObjectMap()) {
    // The factory decides whether it supports `iid`; an unknown class ends in the error below.
    if (entry.clsid == clsid) return entry.factory.QueryInterface(iid, result);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CPelorinObjModule::RegisterServer() {
  return InSystemLocale([this] {
    const Registrar registrar = MakeRegistrar();
    registrar.Register(LoadRegistrationScript(IDR_APPID));
    for (const ObjectMapEntry& entry : ObjectMap()) {
      registrar.Register(LoadRegistrationScript(entry.registrationScript));
    }
    RegisterTypeLibrary(scope_);
  });
}

HRESULT CPelorinObjModule::UnregisterServer() {
  return InSystemLocale([this] {
    const Registrar registrar = MakeRegistrar();
    for (const ObjectMapEntry& entry : ObjectMap()) {
      registrar.Unregister(LoadRegistrationScript(entry.registrationScript));
    }
    UnregisterTypeLibrary(scope_);
    // Removed last, in the reverse of RegisterServer, which writes it first.
    registrar.Unregister(LoadRegistrationScript(IDR_APPID));
  });
}

HRESULT CPelorinObjModule::Install(bool install, const wchar_t* commandLine) {
  // Must precede both branches, which read scope_.
  if (commandLine && _wcsicmp(commandLine, L"user") == 0) scope_ = RegistrationScope::User;
  if (!install) return UnregisterServer();
  const HRESULT result = RegisterServer();
  // Takes back a partial registration; the caller still gets the original error.
  if (FAILED(result)) UnregisterServer();
  return result;
}

Registrar CPelorinObjModule::MakeRegistrar() const {
  return Registrar(scope_, {{L"APPID", kAppId}, {L"MODULE", ThisModulePath()}});
}
