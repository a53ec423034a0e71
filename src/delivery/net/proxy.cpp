// Tunnels to the mail server through a proxy: SOCKS4, SOCKS5 (RFC 1928, with RFC 1929 user name and password) and
// HTTP CONNECT (RFC 9110, section 9.3.6) with Basic or NTLM authentication. Once the tunnel is up the socket carries
// the server's bytes unchanged, and whatever came after the proxy's reply stays in the receive buffer for them.
#include <algorithm>
#include <optional>

#include "delivery/session.h"
#include "delivery/sspi/sspi_token.h"
#include "foundation/base64.h"
#include "foundation/format.h"
#include "foundation/header_lines.h"
#include "foundation/text.h"

namespace {

enum class ProxyKind : uint32_t { Socks4 = 0, Socks5 = 1, HttpConnect = 2 };

constexpr uint8_t kSocks4Version = 4;
constexpr uint8_t kSocks5Version = 5;
constexpr uint8_t kConnectCommand = 1;
constexpr uint8_t kSocks4Granted = 90;
constexpr uint8_t kNoAuthentication = 0;
constexpr uint8_t kUserPassword = 2;
constexpr uint8_t kNoAcceptableMethod = 255;
constexpr uint8_t kUserPasswordVersion = 1;
constexpr uint8_t kAddressIPv4 = 1;
constexpr uint8_t kAddressName = 3;
constexpr uint8_t kAddressIPv6 = 4;
// SOCKS4 requests are at most 300 bytes, of which nine are not the user id.
constexpr size_t kSocks4MaxUserId = 291;
// SOCKS5 gives names and credentials a length of one byte.
constexpr size_t kSocks5MaxField = 255;
// The head of a CONNECT response is a status line and a few fields; a proxy that sends more is not answering.
constexpr size_t kMaxResponseHead = 16384;

std::string_view Socks4Refusal(uint8_t code) {
  switch (code) {
    case 91: return "Request rejected or failed.";
    case 92: return "Request rejected becasue SOCKS server cannot connect to identd on the client.";
    case 93: return "Request rejected because the client program and identd report different user-ids.";
    default: return "Unknown error with socks4 proxy server.";
  }
}

std::string_view Socks5Refusal(uint8_t code) {
  static constexpr std::string_view kTexts[] = {
      "",
      "General SOCKS server failure.",
      "Connection not allowed by ruleset.",
      "Network unreachable.",
      "Host unreachable.",
      "Connection refused.",
      "TTL expired.",
      "Command not supported.",
      "Address type not supported.",
  };
  return code >= 1 && code < std::size(kTexts) ? kTexts[code] : "Unknown error with socks5 proxy server.";
}

ProxyKind KindOf(uint32_t protocol) {
  return protocol == 0 ? ProxyKind::Socks4 : protocol == 2 ? ProxyKind::HttpConnect : ProxyKind::Socks5;
}

void AppendPort(std::string& bytes, uint32_t port) {
  bytes += static_cast<char>((port >> 8) & 0xff);
  bytes += static_cast<char>(port & 0xff);
}

// The numeric address of a host, when it is written as one.
UniqueAddressInfo NumericAddress(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  UniqueAddressInfo list;
  if (getaddrinfo(host.c_str(), nullptr, &hints, list.Put()) != 0) list.Reset();
  return list;
}

// ATYP and DST.ADDR (RFC 1928, section 5): a numeric address as its bytes, a name for the proxy to resolve.
void AppendSocks5Address(std::string& request, const std::string& host) {
  const UniqueAddressInfo numeric = NumericAddress(host);
  if (numeric && numeric.Get()->ai_family == AF_INET) {
    request += static_cast<char>(kAddressIPv4);
    request.append(
        reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(numeric.Get()->ai_addr)->sin_addr), 4);
  } else if (numeric && numeric.Get()->ai_family == AF_INET6) {
    request += static_cast<char>(kAddressIPv6);
    request.append(
        reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(numeric.Get()->ai_addr)->sin6_addr), 16);
  } else {
    request += static_cast<char>(kAddressName);
    request += static_cast<char>(host.size());
    request += host;
  }
}

// The fields after the status line.
std::string_view FieldsOf(std::string_view head) {
  const size_t end = head.find('\n');
  return end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
}

// What the proxy's wire format cannot carry is refused before a byte goes out, so that nothing is cut or smuggled.
std::optional<std::string> ProxyRequestProblem(const CSmtp& session, const std::string& host) {
  if (host.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return "PROXY_REQUEST_ERROR: The server name holds a line break or a zero byte.\r\n";
  }
  switch (KindOf(session.ProxyProtocol)) {
    case ProxyKind::Socks4:
      if (session.SocksProxyUser.size() > kSocks4MaxUserId) {
        return "PROXY_REQUEST_ERROR: The proxy user name is longer than 291 bytes, which SOCKS4 cannot carry.\r\n";
      }
      if (session.SocksProxyUser.find('\0') != std::string::npos) {
        return "PROXY_REQUEST_ERROR: The proxy user name holds a zero byte, which SOCKS4 cannot carry.\r\n";
      }
      break;
    case ProxyKind::Socks5:
      if (host.size() > kSocks5MaxField && !NumericAddress(host)) {
        return "PROXY_REQUEST_ERROR: The server name is longer than 255 bytes, which SOCKS5 cannot carry.\r\n";
      }
      if (!session.SocksProxyUser.empty()
          && (session.SocksProxyUser.size() > kSocks5MaxField || session.SocksProxyPassword.size() > kSocks5MaxField)) {
        return "PROXY_REQUEST_ERROR: The proxy user name or password is longer than 255 bytes, which SOCKS5 cannot "
               "carry.\r\n";
      }
      break;
    case ProxyKind::HttpConnect:
      // Basic credentials are "user:password" (RFC 7617, section 2).
      if (session.HttpProxyAuthType == 0 && !session.SocksProxyPassword.empty()
          && session.SocksProxyUser.find(':') != std::string::npos) {
        return "PROXY_REQUEST_ERROR: The proxy user name holds a colon, which Basic authentication cannot carry.\r\n";
      }
      break;
  }
  return std::nullopt;
}

}  // namespace

bool CSmtp::ProxyFail(std::string text) {
  errorText_ = std::move(text);
  WriteLog(errorText_);
  return false;
}

bool CSmtp::ProxySocketError(int error, std::string_view tag) {
  if (terminated_) return false;
  return ProxyFail(FormatString("%.*s: %d\r\n", static_cast<int>(tag.size()), tag.data(), error));
}

bool CSmtp::ConnectProxy() {
  WriteLog(FormatString("Start to connect proxy %s %u ...\r\n", SocksProxyServer.c_str(), SocksProxyPort));
  if (std::optional<std::string> problem = ProxyRequestProblem(*this, currentHost_)) return ProxyFail(*problem);
  if (!connector_.Connect(SocksProxyServer, SocksProxyPort)) {
    errorText_ = "Proxy Server: " + SocksProxyServer + "; " + errorText_;
    return false;
  }
  switch (KindOf(ProxyProtocol)) {
    case ProxyKind::Socks4: return ProxySocks4();
    case ProxyKind::HttpConnect: return ProxyHttpConnect();
    default: return ProxySocks5();
  }
}

bool CSmtp::ProxyReceiveExact(std::string& out, size_t count) {
  const Step step(*this);
  while (receiveBuffer_.size() < count) {
    if (ReceiveWithTimeout() < 1) {
      const int error = WSAGetLastError();
      return ProxySocketError(error != 0 ? error : WSAETIMEDOUT);
    }
  }
  out.assign(receiveBuffer_, 0, count);
  receiveBuffer_.erase(0, count);
  return true;
}

bool CSmtp::ProxySocks4() {
  // SOCKS4 carries an IPv4 address alone, so the client resolves the name.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  UniqueAddressInfo list;
  const std::string port = std::to_string(currentPort_);
  if (getaddrinfo(currentHost_.c_str(), port.c_str(), &hints, list.Put()) != 0) {
    return ProxySocketError(WSAGetLastError());
  }
  const sockaddr_in* target = nullptr;
  for (const addrinfo* item = list.Get(); item && !target; item = item->ai_next) {
    if (item->ai_family == AF_INET) target = reinterpret_cast<const sockaddr_in*>(item->ai_addr);
  }
  if (!target) return ProxySocketError(WSAHOST_NOT_FOUND);

  std::string request;
  request += static_cast<char>(kSocks4Version);
  request += static_cast<char>(kConnectCommand);
  AppendPort(request, currentPort_);
  request.append(reinterpret_cast<const char*>(&target->sin_addr), 4);
  request += SocksProxyUser;
  request += '\0';
  if (!SendAll(request)) return ProxySocketError(WSAGetLastError());

  std::string reply;
  if (!ProxyReceiveExact(reply, 8)) return false;
  const auto code = static_cast<uint8_t>(reply[1]);
  if (code == kSocks4Granted) return true;
  return ProxyFail(FormatString("PROXY_SERVER_ERROR: %d %s\r\n", code, std::string(Socks4Refusal(code)).c_str()));
}

// RFC 1929, once the proxy has chosen it.
bool CSmtp::Socks5Login() {
  if (SocksProxyUser.empty()) {
    return ProxyFail(FormatString("PROXY_SERVER_ERROR: %d User authentication is required.\r\n", kUserPassword));
  }
  std::string login;
  login += static_cast<char>(kUserPasswordVersion);
  login += static_cast<char>(SocksProxyUser.size());
  login += SocksProxyUser;
  login += static_cast<char>(SocksProxyPassword.size());
  login += SocksProxyPassword;
  const bool sent = SendAll(login);
  SecureZeroMemory(login.data(), login.size());
  if (!sent) return ProxySocketError(WSAGetLastError());
  std::string reply;
  if (!ProxyReceiveExact(reply, 2)) return false;
  if (const auto status = static_cast<uint8_t>(reply[1]); status != 0) {
    return ProxyFail(FormatString("PROXY_SERVER_ERROR: %d Socks5 Proxy Bad Username/Password.\r\n", status));
  }
  return true;
}

bool CSmtp::ProxySocks5() {
  std::string methods;
  methods += static_cast<char>(kSocks5Version);
  if (SocksProxyUser.empty()) {
    methods.append({1, static_cast<char>(kNoAuthentication)});
  } else {
    methods.append({2, static_cast<char>(kNoAuthentication), static_cast<char>(kUserPassword)});
  }
  if (!SendAll(methods)) return ProxySocketError(WSAGetLastError());

  std::string reply;
  if (!ProxyReceiveExact(reply, 2)) return false;
  const auto method = static_cast<uint8_t>(reply[1]);
  if (method == kNoAcceptableMethod) {
    return ProxyFail(FormatString(
        "PROXY_SERVER_ERROR: %d None of the authentication method was accepted by socks5 proxy server.\r\n", method));
  }
  if (method == kUserPassword && !Socks5Login()) return false;

  std::string request;
  request.append({static_cast<char>(kSocks5Version), static_cast<char>(kConnectCommand), 0});
  AppendSocks5Address(request, currentHost_);
  AppendPort(request, currentPort_);
  if (!SendAll(request)) return ProxySocketError(WSAGetLastError());

  if (!ProxyReceiveExact(reply, 5)) return false;
  const auto code = static_cast<uint8_t>(reply[1]);
  if (code != 0) {
    return ProxyFail(FormatString("RPOXY_SERVER_ERROR: %d %s\r\n", code, std::string(Socks5Refusal(code)).c_str()));
  }
  const auto type = static_cast<uint8_t>(reply[3]);
  const size_t rest = type == kAddressIPv4   ? 5
                      : type == kAddressIPv6 ? 17
                                             : static_cast<size_t>(static_cast<uint8_t>(reply[4])) + 2;
  return ProxyReceiveExact(reply, rest);
}

bool CSmtp::SendProxyRequest(std::string_view authorization) {
  // An IPv6 address stands in brackets before its port (RFC 3986, section 3.2.2).
  const bool ipv6 = currentHost_.find(':') != std::string::npos;
  const std::string target = FormatString(ipv6 ? "[%s]:%u" : "%s:%u", currentHost_.c_str(), currentPort_);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\n";
  request += "User-Agent: PelorinObj Client\r\n";
  request += "Host: " + target + "\r\n";
  request += "Content-Length: 0\r\n";
  request += "Proxy-Connection: Keep-Alive\r\n";
  if (!authorization.empty()) request.append("Proxy-Authorization: ").append(authorization).append("\r\n");
  request += "\r\n";
  const bool sent = SendAll(request);
  SecureZeroMemory(request.data(), request.size());
  return sent || ProxySocketError(WSAGetLastError());
}

bool CSmtp::ReadProxyResponse(int& status, std::string& head, bool readBody) {
  const Step step(*this);
  head.clear();
  status = 500;
  size_t end;
  while ((end = receiveBuffer_.find("\r\n\r\n")) == std::string::npos) {
    if (receiveBuffer_.size() > kMaxResponseHead) {
      return ProxyFail(
          FormatString("SERVER_ERROR: 500 The proxy's response head is longer than %zu bytes.\r\n", kMaxResponseHead));
    }
    if (ReceiveWithTimeout() < 1) {
      const int error = WSAGetLastError();
      return ProxySocketError(error != 0 ? error : WSAETIMEDOUT, "RPOXY_SOCKET_ERROR");
    }
  }
  if (end > kMaxResponseHead) {
    return ProxyFail(
        FormatString("SERVER_ERROR: 500 The proxy's response head is longer than %zu bytes.\r\n", kMaxResponseHead));
  }
  head.assign(receiveBuffer_, 0, end);
  receiveBuffer_.erase(0, end + 4);

  const size_t blank = head.find(' ');
  const size_t numberEnd = blank == std::string::npos ? std::string::npos : head.find_first_of(" \t\r\n", blank + 1);
  if (numberEnd == std::string::npos) return ProxyFail(FormatString("SERVER_ERROR: %d %s\r\n", 500, head.c_str()));
  status = std::atoi(head.substr(blank + 1, numberEnd - blank - 1).c_str());

  if (!readBody) return true;
  const std::string length(GetHeaderValueOrEmpty(FieldsOf(head), "Content-Length"));
  long long remaining = std::atoll(length.c_str());
  // The body is passed over as it comes, so that its size costs no memory.
  while (remaining > 0) {
    if (receiveBuffer_.empty() && ReceiveWithTimeout() < 1) {
      const int error = WSAGetLastError();
      return ProxySocketError(error != 0 ? error : WSAETIMEDOUT);
    }
    const size_t taken =
        static_cast<size_t>(std::min<long long>(remaining, static_cast<long long>(receiveBuffer_.size())));
    receiveBuffer_.erase(0, taken);
    remaining -= static_cast<long long>(taken);
  }
  return true;
}

bool CSmtp::ProxyHttpConnect() {
  const bool credentials = !SocksProxyUser.empty() && !SocksProxyPassword.empty();
  std::string basic;
  if (HttpProxyAuthType == 0 && credentials) {
    std::string pair = SocksProxyUser + ":" + SocksProxyPassword;
    basic = "Basic " + Base64Encode(pair);
    SecureZeroMemory(pair.data(), pair.size());
  }
  const bool sent = SendProxyRequest(basic);
  SecureZeroMemory(basic.data(), basic.size());
  if (!sent) return false;

  int status = 0;
  std::string head;
  if (!ReadProxyResponse(status, head, true)) return false;
  if (status == 200) return true;
  ProxyFail(FormatString("PROXY_SERVER_ERROR: %d %s\r\n", status, head.c_str()));
  if (!credentials || status < 400 || status > 499) return false;
  return ProxyNtlm(head);
}

bool CSmtp::ProxyNtlm(const std::string& firstHead) {
  const std::string_view fields = FieldsOf(firstHead);
  std::string offered;
  for (int i = 0;; ++i) {
    const std::optional<HeaderField> field = GetHeaderValue(fields, "Proxy-Authenticate", i);
    if (!field) break;
    offered.append(field->value).append(" ");
  }
  const std::string refusal = errorText_;
  if (offered.empty()) return ProxyFail(refusal);

  std::optional<HeaderField> connection = GetHeaderValue(fields, "Proxy-Connection");
  if (!connection) connection = GetHeaderValue(fields, "Connection");
  if (connection && StartsWithNoCase(connection->value, "Close")) {
    receiveBuffer_.clear();
    if (!connector_.Connect(SocksProxyServer, SocksProxyPort)) {
      return ProxySocketError(WSAGetLastError(), "RPOXY_SOCKET_ERROR");
    }
  }
  if (ToUpperAscii(offered).find("NTLM ") == std::string::npos) return false;

  if (!MaxTokenSize("NTLM")) return false;
  SspiIdentity identity = IdentityFromUserName(SocksProxyUser, SocksProxyPassword, CP_ACP);
  const ScopeExit forgetPassword([&] { SecureZeroMemory(identity.password.data(), identity.password.size()); });
  SspiContext context("NTLM");

  std::string token;
  bool done = false;
  if (!GenerateSspiToken(context, identity, {}, token, done)) return false;
  if (!SendProxyRequest("NTLM " + Base64Encode(token))) return false;
  int status = 0;
  std::string head;
  if (!ReadProxyResponse(status, head, true)) return false;

  const std::optional<HeaderField> challengeField = GetHeaderValue(FieldsOf(head), "Proxy-Authenticate");
  if (status < 400 || status > 499 || !challengeField) {
    return ProxyFail(FormatString("PROXY_SERVER_ERROR: %d %s\r\n", status, head.c_str()));
  }
  std::string_view challenge = challengeField->value;
  if (StartsWithNoCase(challenge, "NTLM")) challenge.remove_prefix(4);
  challenge = Trimmed(challenge, " \r\n\t");
  if (!GenerateSspiToken(context, identity, Base64Decode(challenge), token, done)) return false;
  if (!SendProxyRequest("NTLM " + Base64Encode(token))) return false;
  if (!ReadProxyResponse(status, head, true)) return false;
  if (status == 200) return true;
  return ProxyFail(FormatString("PROXY_SERVER_ERROR: %d %s\r\n", status, head.c_str()));
}
