// The socket of a delivery session: resolves a host, orders its addresses by the IPv6 policy, binds the local address
// that the caller chose, and connects. Speaks no protocol; every step goes to the session's log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "idl/platform.h"

#include <ws2tcpip.h>

#include "foundation/handles.h"

class CSmtp;

// The values of IPv6Policy.
enum class IpFamilyPolicy : int32_t { Default = 0, PreferIPv6 = 1, DisableIPv6 = 2 };

using UniqueAddressInfo = UniqueHandle<addrinfo*, freeaddrinfo>;

class CSocketConnector {
 public:
  explicit CSocketConnector(CSmtp& owner) : owner_(owner) {}
  CSocketConnector(const CSocketConnector&) = delete;
  CSocketConnector& operator=(const CSocketConnector&) = delete;
  ~CSocketConnector() { Close(); }

  // The direct connection, waiting for readiness with the session's time-out and abort word.
  bool ConnectNonBlocking(std::string_view host, uint32_t port);
  // The connection to a proxy: the same waits, with the log lines of its own.
  bool Connect(std::string_view host, uint32_t port);

  // A new order of the resolver's list; the order within each family is kept.
  std::vector<const addrinfo*> ApplyIPv6Policy(const addrinfo* list);
  bool BindLocalAddress(int family);

  // Shuts down both directions and closes; the socket becomes invalid.
  void Close();

  SOCKET Socket() const { return socket_.Get(); }
  bool IsOpen() const { return static_cast<bool>(socket_); }
  // Whether the socket is tied to the session's event; a new socket is not.
  bool Watched() const { return watched_; }
  void SetWatched() { watched_ = true; }

  std::string LocalIP;
  std::string LocalIP6;
  int32_t IPv6Policy = 0;

 private:
  enum class Mode { Polling, Blocking };
  bool ConnectAddresses(std::string_view host, uint32_t port, Mode mode);
  bool ConnectOne(const addrinfo& address, Mode mode);
  // On the new socket, polled with the session's time-out and abort word.
  bool ConnectPolling(const addrinfo& address, Mode mode);
  void Fail(const std::string& line);

  // Every new or closed socket goes through here, so that no socket counts as watched that is not.
  void ResetSocket(SOCKET socket = INVALID_SOCKET) {
    watched_ = false;
    socket_.Reset(socket);
  }

  CSmtp& owner_;
  UniqueSocket socket_;
  bool watched_ = false;
};
