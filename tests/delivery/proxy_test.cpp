// Proxy tunnels against a scripted proxy, which then plays the mail server at the tunnel's far end: what the proxy
// is told, what it answers, and what the caller gets.
#include <gtest/gtest.h>

#include "delivery/recording_listener.h"
#include "delivery/scripted_peer.h"
#include "foundation/base64.h"

namespace {

using P = ScriptedPeer;
using namespace std::string_literals;

const std::string kGreeting = "220 peer.test ready\r\n";
// The mail server behind the proxy; 2525 is 09 dd on the wire.
const std::string kTarget = "mail.example 2525";
const std::string kConnectHead =
    "CONNECT mail.example:2525 HTTP/1.1\r\nUser-Agent: PelorinObj Client\r\nHost: mail.example:2525\r\n"
    "Content-Length: 0\r\nProxy-Connection: Keep-Alive\r\n";

enum : uint32_t { kSocks4 = 0, kSocks5 = 1, kHttp = 2 };

void ThroughProxy(CSmtp& session, uint16_t proxyPort, uint32_t protocol, std::string user = {},
                  std::string password = {}) {
  session.SocksProxyServer = "127.0.0.1";
  session.SocksProxyPort = proxyPort;
  session.ProxyProtocol = protocol;
  session.SocksProxyUser = std::move(user);
  session.SocksProxyPassword = std::move(password);
}

std::vector<P::Step> ThenSmtp(std::vector<P::Step> steps) {
  steps.push_back(P::Say(kGreeting));
  steps.push_back(P::Read());
  steps.push_back(P::Say("250 peer.test\r\n"));
  return steps;
}

TEST(Proxy, TunnelsCarryTheMailDialogue) {
  const std::string boundName(200, 'b');
  const struct {
    const char* name;
    uint32_t protocol;
    std::string entry, user, password;
    std::vector<P::Step> steps;
    std::string wire;
  } cases[] = {
      {"SOCKS4 with a user id",
       kSocks4,
       "127.0.0.1 2525",
       "ann",
       "",
       {P::ReadBytes(12), P::Say("\x00\x5a\x00\x00\x00\x00\x00\x00"s)},
       "\x04\x01\x09\xdd\x7f\x00\x00\x01"
       "ann\x00"s},
      {"SOCKS5 with a password and a long bound name",
       kSocks5,
       kTarget,
       "ann",
       "secret",
       {P::ReadBytes(4), P::Say("\x05\x02"), P::ReadBytes(12), P::Say("\x01\x00"s), P::ReadBytes(19),
        P::Say("\x05\x00\x00\x03\xc8"s + boundName + "\x00\x19"s)},
       "\x05\x02\x00\x02"
       "\x01\x03"
       "ann\x06"
       "secret"
       "\x05\x01\x00\x03\x0c"
       "mail.example\x09\xdd"s},
      {"SOCKS5 to an IPv6 address",
       kSocks5,
       "2001:db8::1 2525",
       "",
       "",
       {P::ReadBytes(3), P::Say("\x05\x00"s), P::ReadBytes(22), P::Say("\x05\x00\x00\x04"s + std::string(18, '\0'))},
       "\x05\x01\x00"
       "\x05\x01\x00\x04\x20\x01\x0d\xb8"s
           + std::string(11, '\0') + "\x01\x09\xdd"s},
      {"SOCKS5 to an IPv4 address",
       kSocks5,
       "192.0.2.1 2525",
       "",
       "",
       {P::ReadBytes(3), P::Say("\x05\x00"s), P::ReadBytes(10), P::Say("\x05\x00\x00\x01"s + std::string(6, '\0'))},
       "\x05\x01\x00"
       "\x05\x01\x00\x01\xc0\x00\x02\x01\x09\xdd"s},
      {"HTTP CONNECT with Basic and a body",
       kHttp,
       kTarget,
       "ann",
       "secret",
       {P::Read(7), P::Say("HTTP/1.1 200 Connection established\r\nContent-Length: 10\r\n\r\n0123456789")},
       kConnectHead + "Proxy-Authorization: Basic " + Base64Encode("ann:secret") + "\r\n\r\n"},
      {"HTTP CONNECT to an IPv6 address",
       kHttp,
       "2001:db8::1 2525",
       "",
       "",
       {P::Read(6), P::Say("HTTP/1.0 200 OK\r\n\r\n")},
       "CONNECT [2001:db8::1]:2525 HTTP/1.1\r\nUser-Agent: PelorinObj Client\r\nHost: [2001:db8::1]:2525\r\n"
       "Content-Length: 0\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
  };
  for (const auto& c : cases) {
    P proxy(ThenSmtp(c.steps));
    CSmtp session;
    RecordingListener listener;
    PrepareSession(session, listener, c.entry, 3000);
    ThroughProxy(session, proxy.Port(), c.protocol, c.user, c.password);
    EXPECT_TRUE(session.ConnectServerList()) << c.name << ": " << session.ErrorText();
    session.Close();
    EXPECT_EQ(proxy.Received(), c.wire + "HELO client.example\r\n") << c.name;
  }
}

TEST(Proxy, RefusalsNameTheProxysReason) {
  const struct {
    const char* name;
    uint32_t protocol;
    std::string user, password;
    std::vector<P::Step> steps;
    std::string text;
  } cases[] = {
      {"SOCKS4 refused",
       kSocks4,
       "",
       "",
       {P::ReadBytes(9), P::Say("\x00\x5b\x00\x00\x00\x00\x00\x00"s)},
       "PROXY_SERVER_ERROR: 91 Request rejected or failed.\r\n"},
      {"SOCKS5 wants a login that is not set",
       kSocks5,
       "",
       "",
       {P::ReadBytes(3), P::Say("\x05\x02")},
       "PROXY_SERVER_ERROR: 2 User authentication is required.\r\n"},
      {"SOCKS5 takes no method offered",
       kSocks5,
       "",
       "",
       {P::ReadBytes(3), P::Say("\x05\xff")},
       "PROXY_SERVER_ERROR: 255 None of the authentication method was accepted by socks5 proxy server.\r\n"},
      {"SOCKS5 bad password",
       kSocks5,
       "ann",
       "wrong",
       {P::ReadBytes(4), P::Say("\x05\x02"), P::ReadBytes(11), P::Say("\x01\x01")},
       "PROXY_SERVER_ERROR: 1 Socks5 Proxy Bad Username/Password.\r\n"},
      {"SOCKS5 connection refused",
       kSocks5,
       "",
       "",
       {P::ReadBytes(3), P::Say("\x05\x00"s), P::ReadBytes(10), P::Say("\x05\x05\x00\x01"s + std::string(6, '\0'))},
       "RPOXY_SERVER_ERROR: 5 Connection refused.\r\n"},
      {"HTTP 407 without credentials",
       kHttp,
       "",
       "",
       {P::Read(6),
        P::Say("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n")},
       "PROXY_SERVER_ERROR: 407 HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
       "realm=\"p\"\r\n"},
      {"HTTP response without a status",
       kHttp,
       "",
       "",
       {P::Read(6), P::Say("garbage\r\n\r\n")},
       "SERVER_ERROR: 500 garbage\r\n"},
      {"HTTP head without an end",
       kHttp,
       "",
       "",
       {P::Read(6), P::Say("HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'x'))},
       "SERVER_ERROR: 500 The proxy's response head is longer than 16384 bytes.\r\n"},
  };
  for (const auto& c : cases) {
    P proxy(c.steps);
    CSmtp session;
    RecordingListener listener;
    PrepareSession(session, listener, "127.0.0.1 2525", 3000);
    ThroughProxy(session, proxy.Port(), c.protocol, c.user, c.password);
    EXPECT_FALSE(session.ConnectServerList()) << c.name;
    EXPECT_EQ(session.ErrorText(), c.text) << c.name;
    EXPECT_NE(std::find(listener.logTexts.begin(), listener.logTexts.end(), c.text), listener.logTexts.end()) << c.name;
  }
}

TEST(Proxy, WhatTheWireFormatCannotCarryIsRefusedBeforeConnecting) {
  const struct {
    const char* name;
    uint32_t protocol;
    std::string entry, user, password;
    std::string text;
  } cases[] = {
      {"SOCKS4 user id", kSocks4, kTarget, std::string(292, 'u'), "",
       "PROXY_REQUEST_ERROR: The proxy user name is longer than 291 bytes, which SOCKS4 cannot carry.\r\n"},
      {"SOCKS5 user", kSocks5, kTarget, std::string(256, 'u'), "pw",
       "PROXY_REQUEST_ERROR: The proxy user name or password is longer than 255 bytes, which SOCKS5 cannot carry.\r\n"},
      {"SOCKS5 password", kSocks5, kTarget, "ann", std::string(256, 'p'),
       "PROXY_REQUEST_ERROR: The proxy user name or password is longer than 255 bytes, which SOCKS5 cannot carry.\r\n"},
      {"SOCKS5 host name", kSocks5, std::string(256, 'h') + " 25", "", "",
       "PROXY_REQUEST_ERROR: The server name is longer than 255 bytes, which SOCKS5 cannot carry.\r\n"},
      {"a line break in the host", kHttp, "mail.example\r\nX-Injected: 1 25", "", "",
       "PROXY_REQUEST_ERROR: The server name holds a line break or a zero byte.\r\n"},
      {"a colon in a Basic user", kHttp, kTarget, "ann:x", "secret",
       "PROXY_REQUEST_ERROR: The proxy user name holds a colon, which Basic authentication cannot carry.\r\n"},
  };
  for (const auto& c : cases) {
    // A listener that accepts but is never spoken to would show any byte sent.
    P proxy({});
    CSmtp session;
    RecordingListener listener;
    PrepareSession(session, listener, c.entry, 3000);
    ThroughProxy(session, proxy.Port(), c.protocol, c.user, c.password);
    EXPECT_FALSE(session.ConnectServerList()) << c.name;
    EXPECT_EQ(session.ErrorText(), c.text) << c.name;
    EXPECT_FALSE(session.IsConnected()) << c.name;
  }
}

TEST(Proxy, AProxyThatNeverAnswersTimesOutOrIsAborted) {
  {
    P proxy({P::Read(6), P::StopReading()});
    CSmtp session;
    RecordingListener listener;
    PrepareSession(session, listener, kTarget, 1000);
    ThroughProxy(session, proxy.Port(), kHttp);
    EXPECT_FALSE(session.ConnectServerList());
    EXPECT_EQ(session.ErrorText(), "RPOXY_SOCKET_ERROR: 10060\r\n");
  }
  {
    P proxy({P::ReadBytes(3), P::StopReading()});
    CSmtp session;
    RecordingListener listener;
    PrepareSession(session, listener, kTarget, 60000);
    ThroughProxy(session, proxy.Port(), kSocks5);
    std::thread abort([&] {
      proxy.WaitFor("\x05\x01\x00"s);
      session.OwnAbortWord().Raise();
    });
    EXPECT_FALSE(session.ConnectServerList());
    abort.join();
    EXPECT_EQ(session.GetErrorCode(), ResultCode::Terminated);
    EXPECT_EQ(session.ErrorText(), "The task was terminated by user.");
  }
  {
    // A proxy that is not there.
    CSmtp session;
    RecordingListener listener;
    PrepareSession(session, listener, kTarget, 3000);
    ThroughProxy(session, ClosedPort(), kSocks5);
    EXPECT_FALSE(session.ConnectServerList());
    EXPECT_EQ(session.ErrorText(), "Proxy Server: 127.0.0.1; Connect failed, error: 0x0000274d\r\n");
  }
}

}  // namespace
