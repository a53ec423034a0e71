#include "foundation/winsock.h"

#include "foundation/handles.h"

namespace {

bool StartWinsock(BYTE major, BYTE minor) {
  WSADATA details;
  return WSAStartup(MAKEWORD(major, minor), &details) == 0;
}

}  // namespace

WinsockUse::WinsockUse() : started_(StartWinsock(2, 2) || StartWinsock(1, 1)) {}

WinsockUse::~WinsockUse() {
  const LastErrorGuard keepLastError;
  if (started_) WSACleanup();
}
