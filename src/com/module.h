// The module that holds this code, and the count that tells COM whether it may be unloaded.
#pragma once

#include <string>

#include "idl/platform.h"

HMODULE ThisModule();
// Throws ComError.
std::wstring ThisModulePath();

void LockModule();
void UnlockModule();
bool IsModuleLocked();

// Held by everything that a client can have a pointer to.
class ModuleLock {
 public:
  ModuleLock() { LockModule(); }
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;
  ~ModuleLock() { UnlockModule(); }
};
