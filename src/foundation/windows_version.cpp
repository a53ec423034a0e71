#include "foundation/windows_version.h"

#include <initializer_list>

bool IsWindowsVersionOrGreater(WORD major, WORD minor, WORD servicePack) {
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  version.dwMajorVersion = major;
  version.dwMinorVersion = minor;
  version.wServicePackMajor = servicePack;

  DWORD fields = 0;
  DWORDLONG conditions = 0;
  for (const DWORD field : {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR}) {
    fields |= field;
    conditions = VerSetConditionMask(conditions, field, VER_GREATER_EQUAL);
  }
  return VerifyVersionInfoW(&version, fields, conditions);
}
