// Dialogues with a scripted server: what it says, what goes over the wire, and what the caller gets.
#include <gtest/gtest.h>

#include <thread>

#include "delivery/recording_listener.h"
#include "delivery/scripted_peer.h"
#include "message/message.h"

namespace {

using P = ScriptedPeer;

const std::string kGreeting = "220 peer.test ready\r\n";
const std::string kText = "Subject: hi\r\n\r\nbody\r\n";

void AddressFromAnnToBobAndCarl(CSmtpMessage& message) {
  message.From = CMailAddress("ann@example.com", "Ann");
  message.AddRecipient("bob@example.net", "Bob", RecipientKind::To);
  message.AddRecipient("carl@example.org", "", RecipientKind::Bcc);
}

TEST(Dialogue, PipelinedEnvelopeWithDsnThenDataAndQuit) {
  P peer({P::Say(kGreeting), P::Read(), P::Say("250-peer.test\r\n250-PIPELINING\r\n250 DSN\r\n"), P::Read(4),
          P::Say("250 sender ok\r\n250 bob ok\r\n250 carl ok\r\n354 go on\r\n"), P::ReadData(),
          P::Say("250 queued\r\n"), P::Read(), P::Say("221 bye\r\n")});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, peer.Entry());
  session.PIPELINING = 1;
  session.DeliveryNotification = DsnFlag::Success | DsnFlag::Failure;

  ASSERT_TRUE(session.ConnectServerList()) << session.ErrorText();
  CSmtpMessage message;
  AddressFromAnnToBobAndCarl(message);
  ASSERT_TRUE(session.SendEnvelopeFromMessage(message)) << session.GetErrorDescription();
  ASSERT_TRUE(session.SendData(kText, false)) << session.GetErrorDescription();
  EXPECT_EQ(session.MessageCount(), 1u);
  EXPECT_EQ(session.RecipientDomain(), "example.org");
  ASSERT_TRUE(session.Quit());
  EXPECT_FALSE(session.IsConnected());

  EXPECT_EQ(peer.Received(),
            "EHLO client.example\r\n"
            "MAIL FROM:<ann@example.com>\r\n"
            "RCPT TO:<bob@example.net> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;bob@example.net\r\n"
            "RCPT TO:<carl@example.org> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;carl@example.org\r\n"
            "DATA\r\n"
            "Subject: hi\r\n\r\nbody\r\n.\r\n"
            "QUIT\r\n");
  EXPECT_EQ(listener.events,
            (std::vector<std::string>{
                "S: 220 peer.test ready\r\n",
                "C: EHLO client.example\r\n",
                "S: 250-peer.test\r\n250-PIPELINING\r\n250 DSN\r\n",
                "C: MAIL FROM:<ann@example.com>\r\n",
                "C: RCPT TO:<bob@example.net> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;bob@example.net\r\n",
                "C: RCPT TO:<carl@example.org> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;carl@example.org\r\n",
                "C: DATA\r\n",
                "S: 250 sender ok\r\n",
                "S: 250 bob ok\r\n",
                "S: 250 carl ok\r\n",
                "S: 354 go on\r\n",
                "S: 250 queued\r\n",
                "C: QUIT\r\n",
                "S: 221 bye\r\n",
            }));
  // The text ends with its line end, so only the dot and its line end follow.
  const int64_t total = static_cast<int64_t>(kText.size()) + 3;
  EXPECT_EQ(listener.sending, (std::vector<std::pair<int64_t, int64_t>>{{0, total}, {total, total}}));
}

TEST(Dialogue, MessageFlagsShapeTheEnvelope) {
  // Without pipelining asked for, the commands go one by one even to a server that offers it; Cc can stay out.
  P peer({P::Say(kGreeting), P::Read(), P::Say("250-peer.test\r\n250 PIPELINING\r\n"), P::Read(), P::Say("250 ok\r\n"),
          P::Read(), P::Say("250 ok\r\n"), P::Read(), P::Say("354 go on\r\n")});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, peer.Entry());

  CSmtpMessage message;
  message.From = CMailAddress("", "ann@example.com");
  message.ReturnPath = "bounces@example.com";
  message.AddRecipient("bob@example.net", "", RecipientKind::To);
  message.AddRecipient("cc@example.net", "", RecipientKind::Cc);
  message.SpecialFlags |= SpecialFlag::NoCcInEnvelope;
  session.PIPELINING = 0;
  ASSERT_TRUE(session.ConnectServerList()) << session.ErrorText();
  ASSERT_TRUE(session.SendEnvelopeFromMessage(message)) << session.GetErrorDescription();
  session.Close();
  EXPECT_EQ(peer.Received(),
            "HELO client.example\r\nMAIL FROM:<bounces@example.com>\r\nRCPT TO:<bob@example.net>\r\n"
            "DATA\r\n");
}

struct Refusal {
  const char* name;
  bool pipelined;
  std::vector<P::Step> afterHello;
  ResultCode code;
  std::string description;
  std::string wire;
};

TEST(Dialogue, EachRefusalEndsInTheCodeAndDescriptionOfItsStep) {
  const std::string envelope =
      "MAIL FROM:<ann@example.com>\r\nRCPT TO:<bob@example.net>\r\nRCPT TO:<carl@example.org>\r\nDATA\r\n";
  const Refusal cases[] = {
      {"sender",
       false,
       {P::Read(), P::Say("550 no such sender\r\n")},
       ResultCode::Sender,
       "Error with sending sender; Server says: 550 no such sender\r\n",
       "MAIL FROM:<ann@example.com>\r\n"},
      {"second recipient",
       false,
       {P::Read(), P::Say("250 ok\r\n"), P::Read(), P::Say("250 ok\r\n"), P::Read(),
        P::Say("550-no such user\r\n550 really\r\n")},
       ResultCode::Recipients,
       "Error with sending recipients; Server says: 550-no such user\r\n550 really\r\n",
       "MAIL FROM:<ann@example.com>\r\nRCPT TO:<bob@example.net>\r\nRCPT TO:<carl@example.org>\r\n"},
      {"data command",
       false,
       {P::Read(), P::Say("250 ok\r\n"), P::Read(), P::Say("250 ok\r\n"), P::Read(), P::Say("250 ok\r\n"), P::Read(),
        P::Say("554 no data today\r\n")},
       ResultCode::Data,
       "Error with sending data; Server says: 554 no data today\r\n",
       envelope},
      {"pipelined second recipient",
       true,
       {P::Read(4), P::Say("250 ok\r\n250 ok\r\n550 carl unknown\r\n")},
       ResultCode::Recipients,
       "Error with sending recipients; Server says: 550 carl unknown\r\n",
       envelope},
      {"pipelined sender",
       true,
       {P::Read(4), P::Say("451 later\r\n")},
       ResultCode::Sender,
       "Error with sending sender; Server says: 451 later\r\n",
       envelope},
      {"pipelined data",
       true,
       {P::Read(4), P::Say("250 ok\r\n250 ok\r\n250 ok\r\n250 ok\r\n")},
       ResultCode::Data,
       "Error with sending data; Server says: 250 ok\r\n",
       envelope},
      {"dropped connection",
       false,
       {P::Read(), P::Drop()},
       ResultCode::Sender,
       "Error with sending sender; Failed to read response from server; ",
       "MAIL FROM:<ann@example.com>\r\n"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<P::Step> script{P::Say(kGreeting), P::Read(), P::Say("250-peer.test\r\n250 PIPELINING\r\n")};
    script.insert(script.end(), c.afterHello.begin(), c.afterHello.end());
    P peer(script);
    CSmtp session;
    RecordingListener listener;
    PrepareSession(session, listener, peer.Entry());
    session.PIPELINING = c.pipelined ? 1 : 0;

    ASSERT_TRUE(session.ConnectServerList()) << session.ErrorText();
    CSmtpMessage message;
    AddressFromAnnToBobAndCarl(message);
    EXPECT_FALSE(session.SendEnvelopeFromMessage(message));
    EXPECT_EQ(session.GetErrorCode(), c.code);
    EXPECT_TRUE(session.GetErrorDescription().starts_with(c.description)) << session.GetErrorDescription();
    // Replies still owed after a pipelined refusal, like a dropped connection, leave the connection unfit for more.
    const bool owed = c.pipelined && c.code != ResultCode::Data;
    EXPECT_EQ(session.ConnectionBroken(), owed || c.description.find("Failed to read") != std::string::npos);
    session.Close();
    EXPECT_EQ(peer.Received(), (c.pipelined ? "EHLO" : "HELO") + std::string(" client.example\r\n") + c.wire);
  }
}

TEST(Dialogue, FinalRefusalOfTheMessageIsADataConfirmationError) {
  P peer({P::ReadData(), P::Say("552 too big\r\n")});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, peer.Entry());
  ASSERT_TRUE(session.Connector().ConnectNonBlocking("127.0.0.1", peer.Port()));
  EXPECT_FALSE(session.SendData(kText, false));
  EXPECT_EQ(session.GetErrorCode(), ResultCode::Data);
  EXPECT_EQ(session.GetErrorDescription(), "Error with sending data - data confirmation; Server says: 552 too big\r\n");
}

TEST(Dialogue, LineBreakInAnEnvelopeAddressFailsBeforeAnythingIsSent) {
  const struct {
    std::string sender;
    std::string recipient;
    ResultCode code;
    const char* description;
  } cases[] = {
      {"ann@example.com\r\nRCPT TO:<victim@example.org>", "bob@example.net", ResultCode::Sender,
       "Error with sending sender; The sender address holds a line break."},
      {"ann@example.com", "bob@example.net>\nDATA", ResultCode::Recipients,
       "Error with sending recipients; A recipient address holds a line break."},
  };
  for (const auto& c : cases) {
    for (const bool pipelined : {false, true}) {
      P peer({P::Say(kGreeting), P::Read(), P::Say("250-peer.test\r\n250 PIPELINING\r\n")});
      CSmtp session;
      RecordingListener listener;
      PrepareSession(session, listener, peer.Entry());
      session.PIPELINING = 1;
      ASSERT_TRUE(session.ConnectServerList()) << session.ErrorText();
      const std::vector<std::string> recipients{c.recipient};
      const bool sent =
          pipelined ? session.SendEnvelopePipelined(c.sender, recipients) : session.SendEnvelope(c.sender, recipients);
      EXPECT_FALSE(sent);
      EXPECT_EQ(session.GetErrorCode(), c.code);
      EXPECT_EQ(session.GetErrorDescription(), c.description);
      EXPECT_FALSE(session.SendTestEnvelope(c.sender, recipients));
      EXPECT_EQ(session.GetErrorCode(), c.code);
      session.Close();
      EXPECT_EQ(peer.Received(), "EHLO client.example\r\n");
    }
  }
}

TEST(Dialogue, TestEnvelopeStopsAfterTheRecipientsWithoutDsn) {
  P peer({P::Say(kGreeting), P::Read(), P::Say("250-peer.test\r\n250 DSN\r\n"), P::Read(), P::Say("250 ok\r\n"),
          P::Read(), P::Say("250 ok\r\n")});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, peer.Entry());
  session.DeliveryNotification = DsnFlag::Success;
  ASSERT_TRUE(session.ConnectServerList()) << session.ErrorText();
  EXPECT_TRUE(session.SendTestEnvelope("ann@example.com", {"bob@example.net"}));
  EXPECT_EQ(session.GetErrorCode(), ResultCode::Success);
  session.Close();
  EXPECT_EQ(peer.Received(), "EHLO client.example\r\nMAIL FROM:<ann@example.com>\r\nRCPT TO:<bob@example.net>\r\n");
}

TEST(Dialogue, QuitClosesOnlyAfterTwoHundredAndResetKeepsTheConnection) {
  P peer({P::Read(), P::Say("250 reset\r\n"), P::Read(), P::Say("500 what\r\n"), P::Read(), P::Say("500 no\r\n"),
          P::Read(), P::Say("221 bye\r\n")});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, peer.Entry());
  ASSERT_TRUE(session.Connector().ConnectNonBlocking("127.0.0.1", peer.Port()));

  EXPECT_TRUE(session.Reset());
  EXPECT_FALSE(session.Reset());
  EXPECT_EQ(session.ErrorText(), "Server says: 500 what\r\n");
  EXPECT_FALSE(session.Quit());
  EXPECT_TRUE(session.IsConnected());
  EXPECT_EQ(session.ErrorText(), "Server says: 500 no\r\n");
  EXPECT_TRUE(session.Quit());
  EXPECT_FALSE(session.IsConnected());
  EXPECT_EQ(session.Timeout, 10000u);
  EXPECT_EQ(peer.Received(), "RSET\r\nRSET\r\nQUIT\r\nQUIT\r\n");
}

TEST(Dialogue, RepliesAreReadLineByLineWhateverTheReceivesCut) {
  P peer({P::Say("250-first\r\n250-sec"), P::Say("ond\r\n250 third\r\n354\r\nOK\r\n250 one\r\n251 two\r\n")});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, peer.Entry());
  ASSERT_TRUE(session.Connector().ConnectNonBlocking("127.0.0.1", peer.Port()));

  const struct {
    bool ok;
    const char* code;
    const char* text;
  } replies[] = {
      {true, "250", "250-first\r\n250-second\r\n250 third\r\n"},
      {true, "354", "354\r\n"},
      {false, "500", "OK\r\n"},
      {true, "250", "250 one\r\n"},
      {true, "251", "251 two\r\n"},
  };
  for (const auto& expected : replies) {
    SmtpReply reply;
    EXPECT_EQ(session.ReadResponse(reply), expected.ok) << expected.text;
    EXPECT_EQ(reply.code, expected.code);
    EXPECT_EQ(reply.text, expected.text);
  }
  EXPECT_EQ(session.ErrorText(), "OK\r\n");
}

TEST(Dialogue, AReplyTooLongFailsTheRead) {
  std::string manyLines;
  for (int i = 0; i < 2000; ++i)
    manyLines += "250-" + std::string(40, 'x') + "\r\n";
  const std::string endless(70000, 'x');
  for (const std::string& said : {manyLines, endless}) {
    P peer({P::Say(said), P::Read()});
    CSmtp session;
    RecordingListener listener;
    PrepareSession(session, listener, peer.Entry());
    EXPECT_FALSE(session.ConnectServerList());
    EXPECT_TRUE(session.ErrorText().starts_with("Failed to read response from server; 00002738")) << said.size();
  }
}

TEST(Dialogue, SilenceEndsInATimeOut) {
  P peer({P::StopReading()});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, peer.Entry(), 1000);
  EXPECT_FALSE(session.ConnectServerList());
  EXPECT_TRUE(session.ErrorText().starts_with("Failed to read response from server; 0000274c")) << session.ErrorText();
  EXPECT_EQ(session.GetErrorCode(), ResultCode::Success);
}

// A message large enough to fill every buffer between the session and a peer that has stopped reading.
std::string LargeText() {
  std::string line(98, 'y');
  line += "\r\n";
  std::string text = "Subject: large\r\n\r\n";
  text.reserve(32 << 20);
  while (text.size() < (32u << 20))
    text += line;
  return text;
}

TEST(Dialogue, ASendToAServerThatStopsReadingEndsByTimeout) {
  P peer({P::StopReading()});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, listener, peer.Entry(), 1000);
  ASSERT_TRUE(session.Connector().ConnectNonBlocking("127.0.0.1", peer.Port()));
  EXPECT_FALSE(session.SendData(LargeText(), false));
  EXPECT_EQ(session.GetErrorCode(), ResultCode::Data);
  EXPECT_TRUE(
      session.GetErrorDescription().starts_with("Error with sending data - data stream; Failed to send data; "
                                                "0000274c"))
      << session.GetErrorDescription();
}

TEST(Dialogue, AnAbortEndsAWaitForAReplyAndAStalledSend) {
  for (const bool sending : {false, true}) {
    SCOPED_TRACE(sending ? "sending" : "waiting for a reply");
    P peer({P::Say(kGreeting), P::Read(), P::Say("250 peer.test\r\n"), P::Read(),
            sending ? P::Say("250 ok\r\n") : P::StopReading(), P::Read(), P::Say("250 ok\r\n"), P::Read(),
            P::Say("354 go\r\n"), P::Read(), P::StopReading()});
    CSmtp session;
    RecordingListener listener;
    // Only the abort can end these waits before the test's own patience runs out.
    PrepareSession(session, listener, peer.Entry(), 120000);
    ASSERT_TRUE(session.ConnectServerList()) << session.ErrorText();
    std::jthread aborter([&] {
      peer.WaitFor(sending ? "Subject: large" : "MAIL FROM");
      session.OwnAbortWord().Raise();
    });
    const bool sent = session.SendEnvelope("ann@example.com", {"bob@example.net"})
                      && session.SendData(sending ? LargeText() : kText, false);
    aborter.join();
    EXPECT_FALSE(sent);
    EXPECT_EQ(session.GetErrorCode(), ResultCode::Terminated);
    const std::string prefix(sending ? ErrorPrefix::DataStream : ErrorPrefix::Sender);
    EXPECT_EQ(session.GetErrorDescription(), prefix + "The task was terminated by user.");
    // Nothing is reported once the abort was seen.
    const size_t events = listener.events.size();
    session.FireError();
    session.FireSending(1, 1);
    EXPECT_EQ(listener.events.size(), events);
  }
}

}  // namespace
