// MX lookup against the DNS server whose address the environment names; test_mx_lookup.py starts it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "delivery/net/mx_lookup.h"
#include "delivery/recording_listener.h"
#include "delivery/scripted_peer.h"
#include "delivery/session.h"
#include "message/message.h"

namespace {

class MxLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* address = std::getenv("PELORIN_TEST_DNS_SERVER");
    ASSERT_NE(address, nullptr) << "run by test_mx_lookup.py, which starts the DNS server";
    dns_ = address;
  }
  // The server's zone: example.test with exchangers of preference 20, 10 and 30; same.test with b and a of 5 and
  // first of 1; direct.test with localhost; localhost without exchangers.
  static std::string dns_;
};

std::string MxLookup::dns_;

TEST_F(MxLookup, ExchangersFillTheServerListInPreferenceOrder) {
  const struct {
    const char* address;
    const char* servers;
  } cases[] = {
      {"bob@example.test", "mx10.example.test;mx20.example.test;mx30.example.test;"},
      {"example.test", "mx10.example.test;mx20.example.test;mx30.example.test;"},
      {"odd@name@Example.Test", "mx10.example.test;mx20.example.test;mx30.example.test;"},
  };
  for (const auto& c : cases) {
    CSmtp session;
    session.DnsServerIP = dns_;
    EXPECT_TRUE(session.ResolveMx(c.address)) << c.address << ": " << session.ErrorText();
    EXPECT_EQ(session.ServerAddr, c.servers) << c.address;
  }
}

TEST_F(MxLookup, ADomainWithoutExchangersThatIsAHostIsItsOwnServer) {
  CSmtp session;
  session.DnsServerIP = dns_;
  EXPECT_TRUE(session.ResolveMx("postmaster@localhost")) << session.ErrorText();
  EXPECT_EQ(session.ServerAddr, "localhost");
}

TEST_F(MxLookup, ADomainThatDoesNotExistGivesTheDnsErrorText) {
  CSmtp session;
  session.DnsServerIP = dns_;
  EXPECT_FALSE(session.ResolveMx("bob@nowhere.invalid"));
  EXPECT_TRUE(session.ServerAddr.empty());
  EXPECT_NE(session.ErrorText().find("NativeErrorCode: 9"), std::string::npos) << session.ErrorText();
  EXPECT_TRUE(session.ErrorText().ends_with(" [Dns error]\r\n")) << session.ErrorText();
}

TEST_F(MxLookup, TheMessagesFirstRecipientNamesTheDomain) {
  CSmtp session;
  session.DnsServerIP = dns_;
  CSmtpMessage message;
  EXPECT_FALSE(session.ResolveMxForMessage(message));
  EXPECT_EQ(session.ErrorText(), "");
  message.AddRecipient("carl@example.test", "", RecipientKind::Bcc);
  message.AddRecipient("cc@same.test", "", RecipientKind::Cc);
  EXPECT_TRUE(session.ResolveMxForMessage(message)) << session.ErrorText();
  EXPECT_EQ(session.ServerAddr.substr(0, 16), "first.same.test;");
}

TEST_F(MxLookup, ServerListForTheMailMethods) {
  std::vector<std::string> servers{"old"};
  DNS_STATUS status = 0;
  EXPECT_TRUE(GetMxServers("ann@same.test", dns_.c_str(), servers, status));
  EXPECT_EQ(status, 0);
  // Equal preferences keep the order of the answer.
  EXPECT_EQ(servers, (std::vector<std::string>{"first.same.test", "b.same.test", "a.same.test"}));

  EXPECT_TRUE(GetMxServers("localhost", dns_.c_str(), servers, status));
  EXPECT_EQ(servers, std::vector<std::string>{"localhost"});

  EXPECT_FALSE(GetMxServers(nullptr, nullptr, servers, status));
  EXPECT_EQ(status, 87);
  EXPECT_TRUE(servers.empty());

  EXPECT_FALSE(GetMxServers("x@nowhere.invalid", dns_.c_str(), servers, status));
  EXPECT_NE(status, 0);
}

TEST_F(MxLookup, WithoutAServerTheMessageGoesToTheExchangerOfTheFirstRecipient) {
  using P = ScriptedPeer;
  P peer({P::Say("220 mx.direct.test\r\n"), P::Read(), P::Say("250 mx.direct.test\r\n"), P::Read(),
          P::Say("250 ok\r\n"), P::Read(), P::Say("250 ok\r\n"), P::Read(), P::Say("354 go on\r\n"), P::ReadData(),
          P::Say("250 queued\r\n")});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, "");
  session.ServerPort = peer.Port();
  session.DnsServerIP = dns_;
  CSmtpMessage message;
  message.From = CMailAddress("ann@example.com", "");
  message.AddRecipient("bob@direct.test", "", RecipientKind::To);
  ASSERT_TRUE(session.SendMessage(message, true)) << session.GetErrorDescription();
  // The list stays as the lookup made it.
  EXPECT_EQ(session.ServerAddr, "localhost;");
  EXPECT_EQ(session.ConnectedEntry(), "localhost");
  session.Close();
  EXPECT_TRUE(peer.Received().starts_with("HELO client.example\r\nMAIL FROM:<ann@example.com>\r\n"));
}

}  // namespace
