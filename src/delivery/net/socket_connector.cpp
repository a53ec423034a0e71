#include "delivery/net/socket_connector.h"

#include <string>

#include "delivery/session.h"
#include "foundation/format.h"

namespace {

UniqueAddressInfo Resolve(const std::string& host, const std::string& port, const addrinfo& hints, int& error) {
  UniqueAddressInfo list;
  error = getaddrinfo(host.c_str(), port.c_str(), &hints, list.Put());
  return list;
}

bool SetNonBlocking(SOCKET socket, bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(socket, FIONBIO, &mode) == 0;
}

// Commands and replies are small, and each one waits for the other side, so Nagle's delay would stall every one.
void PrepareConnected(SOCKET socket) {
  const BOOL on = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  // The session waits for readiness itself and sends what the socket takes, so a stalled peer cannot hold it
  // beyond its time-out.
  SetNonBlocking(socket, true);
}

int PendingError(SOCKET socket) {
  int error = 0;
  int size = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0 || error == 0) {
    return WSAECONNRESET;
  }
  return error;
}

}  // namespace

void CSocketConnector::Close() {
  if (!socket_) return;
  shutdown(socket_.Get(), SD_BOTH);
  ResetSocket();
}

void CSocketConnector::Fail(const std::string& line) {
  owner_.errorText_ = line;
  owner_.WriteLog(line);
}

std::vector<const addrinfo*> CSocketConnector::ApplyIPv6Policy(const addrinfo* list) {
  owner_.WriteLog("Apply for IPv6 Policy\r\n");
  std::vector<const addrinfo*> ordered;
  auto take = [&](auto belongs) {
    for (const addrinfo* item = list; item; item = item->ai_next) {
      if (belongs(item->ai_family)) ordered.push_back(item);
    }
  };
  auto other = [](int family) { return family != AF_INET && family != AF_INET6; };
  switch (static_cast<IpFamilyPolicy>(IPv6Policy)) {
    case IpFamilyPolicy::PreferIPv6:
      owner_.WriteLog("Current Policy: IPV6Policy_IPV6_PREFER\r\n");
      take([](int family) { return family == AF_INET6; });
      take([](int family) { return family == AF_INET; });
      take(other);
      break;
    case IpFamilyPolicy::DisableIPv6:
      owner_.WriteLog("Current Policy: IPV6Policy_IPV6_DISABLE\r\n");
      take([](int family) { return family == AF_INET; });
      take(other);
      break;
    default:
      owner_.WriteLog("Current Policy: IPV6Policy_Default\r\n");
      take([](int family) { return family == AF_INET || family == AF_INET6; });
      take(other);
      break;
  }
  return ordered;
}

bool CSocketConnector::BindLocalAddress(int family) {
  if (LocalIP.empty() && LocalIP6.empty()) return true;
  Fail(FormatString("try to bind IP4:%s or IP6:%s\r\n", LocalIP.c_str(), LocalIP6.c_str()));

  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  // An IPv4 text cannot resolve for an IPv6 target nor the reverse, so each family binds the address of its kind.
  int error = 0;
  UniqueAddressInfo local;
  if (!LocalIP.empty()) local = Resolve(LocalIP, "0", hints, error);
  if (!local && !LocalIP6.empty()) local = Resolve(LocalIP6, "0", hints, error);
  if (!local) return true;

  if (bind(socket_.Get(), local.Get()->ai_addr, static_cast<int>(local.Get()->ai_addrlen)) != 0) {
    ResetSocket();
    return false;
  }
  return true;
}

bool CSocketConnector::ConnectNonBlocking(std::string_view host, uint32_t port) {
  return ConnectAddresses(host, port, Mode::Polling);
}

bool CSocketConnector::Connect(std::string_view host, uint32_t port) {
  return ConnectAddresses(host, port, Mode::Blocking);
}

bool CSocketConnector::ConnectAddresses(std::string_view host, uint32_t port, Mode mode) {
  const bool polling = mode == Mode::Polling;
  Close();
  if (owner_.IsTerminated()) return false;

  const std::string hostText(host);
  const std::string portText = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (static_cast<IpFamilyPolicy>(IPv6Policy) == IpFamilyPolicy::PreferIPv6) hints.ai_flags = AI_ALL;
  int error = 0;
  const UniqueAddressInfo list = Resolve(hostText, portText, hints, error);
  if (error != 0) {
    Fail(FormatString("getaddrinfo failed for %s %s, error: 0x%08x\r\n", hostText.c_str(), portText.c_str(),
                      static_cast<unsigned>(error)));
    return false;
  }
  if (!list) {
    owner_.WriteLog("No result from getaddrinfo\r\n");
    return false;
  }

  const std::vector<const addrinfo*> addresses = ApplyIPv6Policy(list.Get());
  if (addresses.empty()) {
    // The first text is the one that callers have always seen, misspelling and all.
    Fail(polling ? "No invalid IP address for IPv6 Policy\r\n" : "No valid IP address for IPv6 Policy\r\n");
    return false;
  }

  for (const addrinfo* address : addresses) {
    if (owner_.IsTerminated()) return false;
    if (ConnectOne(*address, mode)) return true;
    if (owner_.terminated_) return false;
  }
  // No second try from another local address than the one the caller chose: a caller binds for a reason (the
  // address a server knows it by, a route), and a connection from elsewhere is not the one that was asked for.
  return false;
}

bool CSocketConnector::ConnectOne(const addrinfo& address, Mode mode) {
  const bool polling = mode == Mode::Polling;
  const int family = address.ai_family;
  const int type = address.ai_socktype;
  const int protocol = address.ai_protocol;

  ResetSocket(socket(family, type, protocol));
  if (!socket_) {
    Fail(FormatString(polling ? "can't create socket %d, %d, %d, error: 0x%08x\r\n"
                              : "Failed to create socket %d, %d, %d, error: 0x%08x\r\n",
                      family, type, protocol, static_cast<unsigned>(WSAGetLastError())));
    return false;
  }
  if (!BindLocalAddress(family)) {
    Fail(polling ? FormatString("can't bind %s\r\n", LocalIP.c_str())
                 : FormatString("Failed to bind IP4:%s or IP6:%s\r\n", LocalIP.c_str(), LocalIP6.c_str()));
    return false;
  }

  return ConnectPolling(address, mode);
}

// Both kinds wait with the session's time-out and abort word; they differ in their log lines alone.
bool CSocketConnector::ConnectPolling(const addrinfo& address, Mode mode) {
  owner_.WriteLog(FormatString(mode == Mode::Polling ? "start to connect %d, %d, %d, 0x%08x with nonblocking mode\r\n"
                                                     : "Start to connect %d, %d, %d, 0x%08x\r\n",
                               address.ai_family, address.ai_socktype, address.ai_protocol, 0));
  if (!SetNonBlocking(socket_.Get(), true)) {
    Fail(FormatString("can't set asynchronous connect, error: 0x%08x\r\n", static_cast<unsigned>(WSAGetLastError())));
    ResetSocket();
    return false;
  }
  if (owner_.IsTerminated()) return false;
  // Tied to the session's event before the connect, so that its end cannot come unannounced.
  if (!owner_.WatchSocket()) {
    Fail(FormatString("can't set asynchronous connect, error: 0x%08x\r\n", static_cast<unsigned>(WSAGetLastError())));
    ResetSocket();
    return false;
  }

  if (connect(socket_.Get(), address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) {
    PrepareConnected(socket_.Get());
    owner_.WriteLog("connected\r\n");
    return true;
  }
  if (const int error = WSAGetLastError(); error != WSAEWOULDBLOCK) {
    owner_.WriteLog(FormatString("connect failed, error: 0x%08x\r\n", static_cast<unsigned>(error)));
  }

  // The socket turns writable once it is connected, and shows in the exception set when the attempt failed.
  switch (owner_.WaitForSocket(CSmtp::Direction::Connect, CSmtp::Clock::now())) {
    case CSmtp::Wait::Ready:
      PrepareConnected(socket_.Get());
      owner_.WriteLog("Connected\r\n");
      return true;
    case CSmtp::Wait::Aborted: return false;
    case CSmtp::Wait::TimedOut: Fail("Connect timeout\r\n"); break;
    case CSmtp::Wait::Failed: {
      const int error = WSAGetLastError();
      Fail(FormatString("Connect failed, error: 0x%08x\r\n",
                        static_cast<unsigned>(error != 0 ? error : PendingError(socket_.Get()))));
      break;
    }
  }
  ResetSocket();
  return false;
}
