// Connection set-up: the server list, the connector's address policy and binding, HELO or EHLO, and the settings
// whose layers are not there yet.
#include <gtest/gtest.h>

#include "delivery/recording_listener.h"
#include "delivery/scripted_peer.h"

namespace {

using P = ScriptedPeer;

const std::string kGreeting = "220 peer.test ready\r\n";

bool Logged(const RecordingListener& listener, std::string_view text) {
  for (const std::string& logged : listener.logTexts) {
    if (logged.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(Connect, TheListFallsThroughToTheFirstEntryThatCompletesTheSetUp) {
  P refusing({P::Say("554 go away\r\n")});
  P working({P::Say(kGreeting), P::Read(), P::Say("250 peer.test\r\n")});
  CSmtp session;
  RecordingListener listener;
  const std::string closed = "127.0.0.1 " + std::to_string(ClosedPort());
  PrepareSession(session, listener, closed + ";;" + refusing.Entry() + "; " + working.Entry() + ";");

  ASSERT_TRUE(session.ConnectServerList()) << session.ErrorText();
  EXPECT_EQ(session.ConnectedEntry(), working.Entry());
  EXPECT_EQ(session.CurrentHost(), "127.0.0.1");
  EXPECT_TRUE(Logged(listener, "Connect failed, error: 0x0000274d\r\n"));
  EXPECT_TRUE(Logged(listener, "connect failed\r\n"));
  session.Close();
  EXPECT_EQ(refusing.Received(), "");
  EXPECT_EQ(working.Received(), "HELO client.example\r\n");
}

TEST(Connect, AServerThatNeverCompletesTheConnectTimesOut) {
  // A listener whose queue is full takes no further connection: the system drops the attempt unanswered.
  UniqueSocket full(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  ASSERT_EQ(bind(full.Get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(full.Get(), 0), 0);
  ASSERT_EQ(getsockname(full.Get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  std::vector<UniqueSocket> queued;
  for (int i = 0; i < 3; ++i) {
    queued.emplace_back(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    u_long nonBlocking = 1;
    ioctlsocket(queued.back().Get(), FIONBIO, &nonBlocking);
    connect(queued.back().Get(), reinterpret_cast<sockaddr*>(&address), size);
  }

  P peer({P::Say(kGreeting), P::Read(), P::Say("250 peer.test\r\n")});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, "127.0.0.1 " + std::to_string(ntohs(address.sin_port)) + ";" + peer.Entry(), 1000);
  ASSERT_TRUE(session.ConnectServerList()) << session.ErrorText();
  EXPECT_TRUE(Logged(listener, "Connect timeout\r\n"));
  EXPECT_EQ(session.ConnectedEntry(), peer.Entry());
}

TEST(Connect, EveryEntryFailingLeavesTheLastOnesText) {
  CSmtp session;
  RecordingListener listener;
  const std::string closed = "127.0.0.1 " + std::to_string(ClosedPort());
  PrepareSession(session, listener, "127.0.0.1 " + std::to_string(ClosedPort()) + ";" + closed);
  EXPECT_FALSE(session.ConnectServerList());
  EXPECT_EQ(session.ErrorText(), "Current server: " + closed + "; Connect failed, error: 0x0000274d\r\n");

  // A list of nothing but separators makes no attempt, and the failure before it does not stand for this one.
  listener.logTexts.clear();
  session.ServerAddr = ";";
  EXPECT_FALSE(session.ConnectServerList());
  EXPECT_FALSE(Logged(listener, "DATE: "));
  EXPECT_EQ(session.ErrorText(), "No server found in ServerAddr.");
}

TEST(Connect, AnEntrysPortCountsOnlyWithinRange) {
  for (const char* port : {"", " 0", " 65536", " x"}) {
    P peer({P::Say(kGreeting), P::Read(), P::Say("250 peer.test\r\n")});
    CSmtp session;
    RecordingListener listener;
    PrepareSession(session, listener, std::string("127.0.0.1") + port);
    session.ServerPort = peer.Port();
    EXPECT_TRUE(session.ConnectServerList()) << port << ": " << session.ErrorText();
  }
}

TEST(Connect, NothingOneServerSaidIsUsedForTheNext) {
  // The first server offers everything, takes STARTTLS, leaves a stray reply behind and hangs up where the handshake
  // should follow, so the next entry is tried.
  P first({P::Say(kGreeting), P::Read(),
           P::Say("250-first\r\n250-STARTTLS\r\n250-DSN\r\n250-PIPELINING\r\n"
                  "250 AUTH PLAIN LOGIN\r\n"),
           P::Read(), P::Say("220 go ahead\r\n554 stray\r\n"), P::Drop()});
  P second({P::Say(kGreeting), P::Read(), P::Say("250 second\r\n")});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, first.Entry() + ";" + second.Entry());
  session.ConnectType = static_cast<uint32_t>(TlsMode::TryTls);

  ASSERT_TRUE(session.ConnectServerList()) << session.ErrorText();
  EXPECT_EQ(session.ConnectedEntry(), second.Entry());
  EXPECT_TRUE(session.Capabilities().empty());
  EXPECT_TRUE(session.AuthMechanisms().empty());
  EXPECT_FALSE(session.ServerOffersDsn());
  EXPECT_FALSE(session.ServerOffersPipelining());
  EXPECT_TRUE(Logged(listener, "[SSL]STARTTLS is not supported, use normal TCP\r\n"));
  session.Close();
  EXPECT_EQ(first.Received(), "EHLO client.example\r\nSTARTTLS\r\n");
  EXPECT_EQ(second.Received(), "EHLO client.example\r\n");
}

TEST(Connect, TheGreetingCommandFollowsTheSettings) {
  const struct {
    const char* name;
    void (*set)(CSmtp&);
    const char* command;
  } cases[] = {
      {"nothing asked", [](CSmtp&) {}, "HELO client.example\r\n"},
      {"pipelining", [](CSmtp& s) { s.PIPELINING = 1; }, "EHLO client.example\r\n"},
      {"dsn", [](CSmtp& s) { s.DeliveryNotification = DsnFlag::Failure; }, "EHLO client.example\r\n"},
      {"user alone", [](CSmtp& s) { s.UserName = "ann"; }, "HELO client.example\r\n"},
      {"user and password", [](CSmtp& s) { s.UserName = "ann", s.Password = "secret"; }, "EHLO client.example\r\n"},
      {"reset flag", [](CSmtp& s) { s.SpecialFlags = SessionFlag::ResetInPlaceOfHello; }, "RSET\r\n"},
      {"the local address", [](CSmtp& s) { s.ComputerName = "LocalIP"; }, "HELO 127.0.0.1\r\n"},
  };
  for (const auto& c : cases) {
    P peer({P::Say(kGreeting), P::Read(), P::Say("250-peer.test\r\n250 DSN\r\n")});
    CSmtp session;
    RecordingListener listener;
    PrepareSession(session, listener, peer.Entry());
    c.set(session);
    EXPECT_TRUE(session.ConnectServerList()) << c.name << ": " << session.ErrorText();
    session.Close();
    EXPECT_EQ(peer.Received(), c.command) << c.name;
  }
}

TEST(Connect, SetUpRefusalsFailTheEntry) {
  const struct {
    const char* name;
    std::vector<P::Step> script;
    int32_t dsn;
    std::string text;
  } cases[] = {
      {"greeting", {P::Say("554 not today\r\n")}, 0, "Server says: 554 not today\r\n"},
      {"hello", {P::Say(kGreeting), P::Read(), P::Say("502 say it again\r\n")}, 0, "Server says: 502 say it again\r\n"},
      {"no dsn",
       {P::Say(kGreeting), P::Read(), P::Say("250 peer.test\r\n")},
       DsnFlag::Success,
       "Server says: 500 No supported DSN marshal found - Server does not support DeliveryNotification;\r\n"},
  };
  for (const auto& c : cases) {
    P peer(c.script);
    CSmtp session;
    RecordingListener listener;
    PrepareSession(session, listener, peer.Entry());
    session.DeliveryNotification = c.dsn;
    EXPECT_FALSE(session.ConnectServerList()) << c.name;
    EXPECT_EQ(session.ErrorText(), c.text) << c.name;
  }

  // The caller may take a server without DSN as it is.
  P peer({P::Say(kGreeting), P::Read(), P::Say("250 peer.test\r\n")});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, peer.Entry());
  session.DeliveryNotification = DsnFlag::Success;
  session.IgnoreDeliveryNotificationError = 1;
  EXPECT_TRUE(session.ConnectServerList()) << session.ErrorText();
}

TEST(Connect, StartTlsRequiredButNotOfferedFailsTheEntry) {
  P peer({P::Say(kGreeting), P::Read(), P::Say("250 peer.test\r\n")});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, peer.Entry());
  session.ConnectType = static_cast<uint32_t>(TlsMode::StartTls);
  EXPECT_FALSE(session.ConnectServerList());
  EXPECT_EQ(session.ErrorText(), "STARTTLS is not supported\r\n");
  session.Close();
  EXPECT_EQ(peer.Received(), "EHLO client.example\r\n");
}

TEST(Connect, AddressPolicyOrdersAndFiltersFamilies) {
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, "");
  CSocketConnector& connector = session.Connector();

  connector.IPv6Policy = static_cast<int32_t>(IpFamilyPolicy::DisableIPv6);
  EXPECT_FALSE(connector.ConnectNonBlocking("::1", 25));
  EXPECT_EQ(session.ErrorText(), "No invalid IP address for IPv6 Policy\r\n");
  EXPECT_FALSE(connector.Connect("::1", 25));
  EXPECT_EQ(session.ErrorText(), "No valid IP address for IPv6 Policy\r\n");
  EXPECT_TRUE(Logged(listener, "Current Policy: IPV6Policy_IPV6_DISABLE\r\n"));

  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  addrinfo third{0, AF_INET6, SOCK_STREAM, 0, sizeof v6, nullptr, reinterpret_cast<sockaddr*>(&v6), nullptr};
  addrinfo second{0, AF_INET, SOCK_STREAM, 0, sizeof v4, nullptr, reinterpret_cast<sockaddr*>(&v4), &third};
  addrinfo first{0, AF_INET6, SOCK_STREAM, 0, sizeof v6, nullptr, reinterpret_cast<sockaddr*>(&v6), &second};
  const struct {
    IpFamilyPolicy policy;
    std::vector<const addrinfo*> order;
  } cases[] = {
      {IpFamilyPolicy::Default, {&first, &second, &third}},
      {IpFamilyPolicy::PreferIPv6, {&first, &third, &second}},
      {IpFamilyPolicy::DisableIPv6, {&second}},
  };
  for (const auto& c : cases) {
    connector.IPv6Policy = static_cast<int32_t>(c.policy);
    EXPECT_EQ(connector.ApplyIPv6Policy(&first), c.order) << static_cast<int>(c.policy);
  }
}

TEST(Connect, ALocalAddressThatCannotBeBoundFailsTheConnect) {
  P peer({P::Say(kGreeting)});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, "");
  CSocketConnector& connector = session.Connector();
  connector.LocalIP = "192.0.2.7";  // documentation only (RFC 5737): never this machine's
  EXPECT_FALSE(connector.ConnectNonBlocking("127.0.0.1", peer.Port()));
  EXPECT_TRUE(Logged(listener, "try to bind IP4:192.0.2.7 or IP6:\r\n"));
  EXPECT_EQ(session.ErrorText(), "can't bind 192.0.2.7\r\n");
  // No second try from another address than the one asked for.
  EXPECT_FALSE(Logged(listener, "Start to connect 2, 1, "));
  EXPECT_EQ(connector.LocalIP, "192.0.2.7");
  EXPECT_FALSE(connector.IsOpen());

  // An address of the other family is not bound at all.
  P other({P::Say(kGreeting)});
  connector.LocalIP = "";
  connector.LocalIP6 = "::1";
  ASSERT_TRUE(connector.ConnectNonBlocking("127.0.0.1", other.Port())) << session.ErrorText();
  EXPECT_TRUE(session.ReadGreeting());
}

}  // namespace
