// The drivers that a Mail object calls: each runs the whole road and names the step that failed.
#include <gtest/gtest.h>

#include <thread>

#include "delivery/recording_listener.h"
#include "delivery/scripted_peer.h"
#include "message/message.h"

namespace {

using P = ScriptedPeer;

const std::string kGreeting = "220 peer.test ready\r\n";

void Compose(CSmtpMessage& message) {
  message.From = CMailAddress("ann@example.com", "Ann");
  message.AddRecipient("bob@example.net", "Bob", RecipientKind::To);
  message.AddRecipient("hidden@example.org", "", RecipientKind::Bcc);
  message.Subject = "Hello";
  message.BodyText = "Hi Bob,\r\n.\r\nthat dot was alone.\r\n";
  message.TransferEncoding = 0;  // as it is, so that the dot stays alone
}

TEST(Drivers, SendMessageRunsTheWholeRoad) {
  P peer({P::Say(kGreeting), P::Read(), P::Say("250 peer.test\r\n"), P::Read(), P::Say("250 ok\r\n"), P::Read(),
          P::Say("250 ok\r\n"), P::Read(), P::Say("250 ok\r\n"), P::Read(), P::Say("354 go on\r\n"), P::ReadData(),
          P::Say("250 queued\r\n")});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, peer.Entry());
  CSmtpMessage message;
  Compose(message);

  ASSERT_TRUE(session.SendMessage(message, true)) << session.GetErrorDescription();
  EXPECT_EQ(session.GetErrorCode(), ResultCode::Success);
  EXPECT_EQ(session.GetErrorDescription(), "");
  EXPECT_EQ(listener.events.front(), "S: " + kGreeting);
  EXPECT_NE(std::find(listener.events.begin(), listener.events.end(), "connected"), listener.events.end());
  session.Close();

  const std::string wire = peer.Received();
  const std::string envelope =
      "HELO client.example\r\nMAIL FROM:<ann@example.com>\r\nRCPT TO:<bob@example.net>\r\n"
      "RCPT TO:<hidden@example.org>\r\nDATA\r\nReceived: from client.example ([127.0.0.1]) "
      "by client.example ([127.0.0.1])\r\n  with SMTPD32; ";
  EXPECT_TRUE(wire.starts_with(envelope)) << wire;
  EXPECT_NE(wire.find("Subject: Hello\r\n"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("hidden@example.org", envelope.size()), std::string::npos) << wire;
  EXPECT_TRUE(wire.ends_with("\r\n.\r\n")) << wire;
  // The body's lone dot is doubled, so that only the end of the data is a lone dot.
  EXPECT_NE(wire.find("\r\nHi Bob,\r\n..\r\nthat dot was alone.\r\n"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("\r\n.\r\n"), wire.size() - 5) << wire;
}

TEST(Drivers, SendMessageOnAKeptConnectionGoesStraightToTheEnvelope) {
  P peer({P::Read(), P::Say("250 ok\r\n"), P::Read(), P::Say("250 ok\r\n"), P::Read(), P::Say("354 go on\r\n"),
          P::ReadData(), P::Say("250 queued\r\n")});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, "");
  ASSERT_TRUE(session.Connector().ConnectNonBlocking("127.0.0.1", peer.Port()));
  CSmtpMessage message;
  message.raw_Content = "From: ann@example.com\r\nBcc: hidden@example.org\r\nSubject: raw\r\n\r\nbody\r\n";
  message.From = CMailAddress("ann@example.com", "");
  message.AddRecipient("bob@example.net", "", RecipientKind::To);
  message.SpecialFlags |= SpecialFlag::NoReceivedLine;

  ASSERT_TRUE(session.SendMessage(message, false)) << session.GetErrorDescription();
  EXPECT_EQ(session.MessageCount(), 1u);
  session.Close();
  EXPECT_EQ(peer.Received(),
            "MAIL FROM:<ann@example.com>\r\nRCPT TO:<bob@example.net>\r\nDATA\r\n"
            "From: ann@example.com\r\nSubject: raw\r\n\r\nbody\r\n.\r\n");
}

TEST(Drivers, EachFailingStepGivesItsCodeAndPrefix) {
  const std::string closed = "127.0.0.1 " + std::to_string(ClosedPort());
  const struct {
    const char* name;
    std::string server;
    void (*set)(CSmtp&, CSmtpMessage&);
    ResultCode code;
    std::string description;
    // The system's text of the failure follows the description.
    bool systemText = false;
  } cases[] = {
      {"no domain to look up", "",
       [](CSmtp&, CSmtpMessage& m) {
         m.ClearRecipients(RecipientKind::To);
         m.AddRecipient("bob@", "", RecipientKind::To);
       },
       ResultCode::DnsLookup, "Error with dns lookup; ", true},
      {"no recipient", "peer", [](CSmtp&, CSmtpMessage& m) { m.ClearRecipients(RecipientKind::To); },
       ResultCode::Recipients, "Error with sending recipients; No recipient found in current message."},
      {"no server answers", closed, [](CSmtp&, CSmtpMessage&) {}, ResultCode::Connection,
       "Error with connecting server; Current server: " + closed + "; Connect failed, error: 0x0000274d\r\n"},
      {"a login", "peer", [](CSmtp& s, CSmtpMessage&) { s.UserName = "ann", s.Password = "secret"; },
       ResultCode::Authentication, "Error with user authentication; 500 no supported authentication marshal found!"},
      {"an HTTP service", "127.0.0.1:" + std::to_string(ClosedPort()), [](CSmtp& s, CSmtpMessage&) { s.Protocol = 1; },
       ResultCode::ExchangeWebServices,
       "Error with Exchange EWS; 500 A connection with the server could not be established (12029)"},
  };
  for (const auto& c : cases) {
    P peer({P::Say(kGreeting), P::Read(), P::Say("250 peer.test\r\n")});
    CSmtp session;
    RecordingListener listener;
    PrepareSession(session, listener, c.server == "peer" ? peer.Entry() : c.server);
    CSmtpMessage message;
    message.From = CMailAddress("ann@example.com", "");
    message.AddRecipient("bob@example.net", "", RecipientKind::To);
    c.set(session, message);

    EXPECT_FALSE(session.SendMessage(message, true)) << c.name;
    EXPECT_EQ(session.GetErrorCode(), c.code) << c.name;
    const std::string description = session.GetErrorDescription();
    EXPECT_EQ(c.systemText ? description.substr(0, c.description.size()) : description, c.description) << c.name;
    EXPECT_GT(description.size(), c.systemText ? c.description.size() : 0) << c.name;
    session.FireError();
    EXPECT_EQ(listener.events.back(), "closed") << c.name;
    EXPECT_EQ(listener.events.end()[-2], "error " + std::to_string(static_cast<int>(c.code)) + ": " + description);
  }
}

TEST(Drivers, AnAbortDuringTheConnectStepIsReportedWithItsPrefix) {
  P peer({P::StopReading()});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, peer.Entry(), 120000);
  CSmtpMessage message;
  Compose(message);
  std::jthread aborter([&] {
    peer.WaitForConnection();
    session.OwnAbortWord().Raise();
  });
  EXPECT_FALSE(session.SendMessage(message, true));
  aborter.join();
  EXPECT_EQ(session.GetErrorCode(), ResultCode::Terminated);
  EXPECT_EQ(session.GetErrorDescription(), "Error with connecting server; The task was terminated by user.");
}

TEST(Drivers, TestRecipientsStopsBeforeData) {
  P peer({P::Say(kGreeting), P::Read(), P::Say("250 peer.test\r\n"), P::Read(), P::Say("250 ok\r\n"), P::Read(),
          P::Say("250 ok\r\n"), P::Read(), P::Say("550 no such user\r\n")});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, peer.Entry());
  CSmtpMessage message;
  Compose(message);
  message.AddRecipient("nobody@example.net", "", RecipientKind::Cc);
  EXPECT_FALSE(session.TestRecipients(message));
  EXPECT_EQ(session.GetErrorCode(), ResultCode::Recipients);
  EXPECT_EQ(session.GetErrorDescription(), "Error with sending recipients; Server says: 550 no such user\r\n");
  session.Close();
  EXPECT_EQ(peer.Received(),
            "HELO client.example\r\nMAIL FROM:<ann@example.com>\r\nRCPT TO:<bob@example.net>\r\n"
            "RCPT TO:<nobody@example.net>\r\n");
}

}  // namespace
