// The coclasses that the DLL serves.
#pragma once

#include <span>

#include "com/class_factory.h"

struct ObjectMapEntry {
  const CLSID& clsid;
  WORD registrationScript;
  ClassFactory factory;
};

// In the order of registration.
std::span<ObjectMapEntry> ObjectMap();
