// Sets the WinHTTP default proxy of the machine, as "netsh winhttp set proxy" does, or with no argument sets none.
//
//   default_proxy host:port [bypass list]
#include <windows.h>
#include <winhttp.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  WINHTTP_PROXY_INFO proxy{};
  proxy.dwAccessType = argc > 1 ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY;
  proxy.lpszProxy = argc > 1 ? argv[1] : nullptr;
  proxy.lpszProxyBypass = argc > 2 ? argv[2] : nullptr;
  if (!WinHttpSetDefaultProxyConfiguration(&proxy)) {
    std::fprintf(stderr, "WinHttpSetDefaultProxyConfiguration failed with %lu\n", GetLastError());
    return 1;
  }
  std::puts(argc > 1 ? "set" : "cleared");
  return 0;
}
