// The session record on its own: defaults, result texts, and the pieces of the dialogue that need no server.
#include <gtest/gtest.h>

#include "delivery/session.h"
#include "foundation/format.h"

namespace {

TEST(Session, NewSessionHasTheDocumentedDefaults) {
  const CSmtp session;
  EXPECT_EQ(session.ServerPort, 25u);
  EXPECT_EQ(session.ConnectType, 0u);
  EXPECT_EQ(session.AuthType, -1);
  EXPECT_EQ(session.ProxyProtocol, 1u);
  EXPECT_EQ(session.SocksProxyPort, 1080u);
  EXPECT_EQ(session.Timeout, 60000u);
  EXPECT_EQ(session.LogLevel, 1u);
  EXPECT_EQ(session.WrapEmailAddr, 1u);
  EXPECT_EQ(session.SaveCopy, 1u);
  EXPECT_EQ(session.SSL_ignorecerterror, 1u);
  EXPECT_EQ(session.Drafts, "drafts");
  EXPECT_EQ(session.Protocol, 0u);
  EXPECT_EQ(session.GetErrorCode(), ResultCode::Success);
  EXPECT_EQ(session.GetErrorDescription(), "");
}

TEST(Session, CloseOnASessionThatNeverConnectedChangesNothing) {
  CSmtp session;
  session.Close();
  session.Close();
  EXPECT_FALSE(session.IsConnected());
  EXPECT_EQ(session.MessageCount(), 0u);
  EXPECT_EQ(session.GetErrorCode(), ResultCode::Success);
}

TEST(Session, SystemErrorGivesContextCodeAndTheSystemsText) {
  CSmtp session;
  session.SetSystemError(ERROR_ACCESS_DENIED, "Failed to send data");
  EXPECT_EQ(session.ErrorText(), "Failed to send data; 00000005 " + SystemMessage(ERROR_ACCESS_DENIED));
  // Not every code has a text on every system; the digits are there in any case.
  session.SetSystemError(WSAETIMEDOUT, "Failed to send data");
  EXPECT_TRUE(session.ErrorText().starts_with("Failed to send data; 0000274c")) << session.ErrorText();

  SetLastError(0);
  WSASetLastError(0);
  session.SetSystemError(0, "");
  EXPECT_TRUE(session.ErrorText().starts_with("000003ec")) << session.ErrorText();
}

TEST(Session, AnAbortIsReportedAsCodeOneWithThePrefixInForce) {
  CSmtp session;
  AbortSignal abort;
  session.SetAbortWord(&abort);
  EXPECT_FALSE(session.IsTerminated());
  abort.Raise();
  EXPECT_TRUE(session.IsTerminated());
  EXPECT_EQ(session.GetErrorCode(), ResultCode::Terminated);
  EXPECT_EQ(session.GetErrorDescription(), "The task was terminated by user.");
  EXPECT_FALSE(session.SendString("NOOP\r\n"));
}

TEST(Session, AHugeTimeoutNeverWraps) {
  CSmtp session;
  session.Timeout = 0xFFFFFFFFu;
  EXPECT_EQ(session.WaitSeconds().count(), 4294967);
  EXPECT_GT(CSmtp::Clock::now() + session.WaitSeconds(), CSmtp::Clock::now());
  EXPECT_EQ(CSmtp::TimeoutFromSeconds(60), 60000u);
  EXPECT_EQ(CSmtp::TimeoutFromSeconds(5000000), 4294967000u);
  EXPECT_EQ(CSmtp::TimeoutFromSeconds(-1), 0u);
}

TEST(Session, HeloNameIsMadeFitForAGreeting) {
  const struct {
    const char* computerName;
    const char* expected;
  } cases[] = {
      {"My_Host", "myrhost.local"}, {"-a.b", "ta.b"}, {".x", "ux.local"}, {"Mail.Example.COM", "mail.example.com"},
      {"a b", "agb.local"},
  };
  for (const auto& c : cases) {
    CSmtp session;
    session.ComputerName = c.computerName;
    EXPECT_EQ(session.GetHeloName(), c.expected) << c.computerName;
  }
  CSmtp unnamed;
  const std::string name = unnamed.GetHeloName();
  EXPECT_FALSE(name.empty());
  EXPECT_NE(name.find('.'), std::string::npos);
}

TEST(Session, CapabilitiesComeFromTheLinesAfterTheFirst) {
  CSmtp session;
  session.ParseCapabilities(
      "250-mx.example Hello\r\n250-AUTH LOGIN  PLAIN\r\n250-pipelining\r\n250-SIZE 1000\r\n"
      "250 DSN\r\n");
  EXPECT_EQ(session.Capabilities(), (std::vector<std::string>{"AUTH", "pipelining", "SIZE 1000", "DSN"}));
  EXPECT_EQ(session.AuthMechanisms(), (std::vector<std::string>{"LOGIN", "PLAIN"}));
  EXPECT_TRUE(session.ServerOffersPipelining());
  EXPECT_TRUE(session.ServerOffersDsn());
  EXPECT_TRUE(session.HasCapability("Auth"));
  EXPECT_TRUE(session.HasAuthMechanism("plain"));
  EXPECT_FALSE(session.HasCapability(""));

  // A one-line reply, as to HELO, offers nothing, and forgets what an earlier reply offered.
  session.ParseCapabilities("250 mx.example\r\n");
  EXPECT_TRUE(session.Capabilities().empty());
  EXPECT_TRUE(session.AuthMechanisms().empty());
  EXPECT_FALSE(session.ServerOffersPipelining());
  EXPECT_FALSE(session.ServerOffersDsn());
}

TEST(Session, RecipientCommandCarriesTheNotifyWordsOfTheDsnBits) {
  const struct {
    int32_t bits;
    uint32_t wrap;
    const char* expected;
  } cases[] = {
      {DsnFlag::Success | DsnFlag::Failure, 1,
       "RCPT TO:<bob@example.net> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;bob@example.net\r\n"},
      {DsnFlag::Never | DsnFlag::Success, 1, "RCPT TO:<bob@example.net> NOTIFY=NEVER ORCPT=rfc822;bob@example.net\r\n"},
      {DsnFlag::Delay, 0, "RCPT TO:<bob@example.net> NOTIFY=DELAY ORCPT=rfc822;bob@example.net\r\n"},
      {1, 1, "RCPT TO:<bob@example.net>\r\n"},
      {0, 0, "RCPT TO:bob@example.net\r\n"},
      {-6, 1, "RCPT TO:<bob@example.net>\r\n"},
  };
  for (const auto& c : cases) {
    CSmtp session;
    session.WrapEmailAddr = c.wrap;
    EXPECT_EQ(session.BuildRcptTo("bob@example.net", c.bits), c.expected) << c.bits;
    EXPECT_EQ(session.RecipientDomain(), "example.net");
  }

  // A server without DSN, and the caller content with that: no parameters.
  CSmtp session;
  session.IgnoreDeliveryNotificationError = 1;
  EXPECT_EQ(session.BuildRcptTo("bob", DsnFlag::Success), "RCPT TO:<bob>\r\n");
  EXPECT_EQ(session.RecipientDomain(), "");
  session.WrapEmailAddr = 0;
  EXPECT_EQ(session.BuildMailFrom("ann@example.com"), "MAIL FROM:ann@example.com\r\n");
}

}  // namespace
