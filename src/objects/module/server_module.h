// The DLL as a COM server: its class objects, its lifetime and its registration.
#pragma once

#include <atomic>

#include "com/registrar.h"

// There is one, constant-initialized, so that loading the DLL runs nothing that could fail.
class CPelorinObjModule {
 public:
  HRESULT CanUnloadNow();
  HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** result);
  HRESULT RegisterServer();
  HRESULT UnregisterServer();
  // The command line "user" selects per-user registration for as long as the DLL stays loaded.
  HRESULT Install(bool install, const wchar_t* commandLine);

 private:
  Registrar MakeRegistrar() const;

  std::atomic<RegistrationScope> scope_ = RegistrationScope::Machine;
};
