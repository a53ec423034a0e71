/*
 * Takes a new GUID from the system and prints its fields in the usual 8-4-4-4-12 grouping, or
 * throws with the system's error text.
 */
#include "foundation/guid.h"

#include <stdexcept>

#include "foundation/format.h"

std::string NewGuidString() {
  GUID guid;
  if (const HRESULT result = CoCreateGuid(&guid); FAILED(result)) {
    throw std::runtime_error(FormatNativeError(result, "[CoCreateGuid]"));
  }
  const BYTE* const tail = guid.Data4;
  return FormatString("%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2, guid.Data3, tail[0],
                      tail[1], tail[2], tail[3], tail[4], tail[5], tail[6], tail[7]);
}
