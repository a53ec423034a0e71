// The DATA stream: what a message text becomes on the wire, and the progress reported while it goes.
#include <gtest/gtest.h>

#include <regex>

#include "delivery/recording_listener.h"
#include "delivery/scripted_peer.h"

namespace {

using P = ScriptedPeer;

// Sends the text as the DATA stream to a peer that takes it, and gives back what went over the wire.
std::string WireOf(std::string_view text, bool receivedLine = false, RecordingListener* events = nullptr) {
  P peer({P::ReadData(), P::Say("250 queued\r\n")});
  CSmtp session;
  RecordingListener listener;
  PrepareSession(session, events ? *events : listener, "");
  session.ComputerName = "client.example";
  EXPECT_TRUE(session.Connector().ConnectNonBlocking("127.0.0.1", peer.Port())) << session.ErrorText();
  EXPECT_TRUE(session.SendData(text, receivedLine)) << session.GetErrorDescription();
  EXPECT_EQ(session.GetErrorCode(), ResultCode::Success);
  session.Close();
  return peer.Received();
}

TEST(Data, LinesAreStuffedAndEndedAsTheProtocolWants) {
  const struct {
    const char* name;
    std::string text;
    std::string wire;
  } cases[] = {
      {"leading dots", "Subject: s\r\n\r\n.hidden\r\n.\r\nend\r\n",
       "Subject: s\r\n\r\n..hidden\r\n..\r\nend\r\n\r\n.\r\n"},
      {"bare line feeds", "Subject: s\n\nline\n", "Subject: s\r\n\r\nline\r\n\r\n.\r\n"},
      {"no last line end", "Subject: s\r\n\r\n.last", "Subject: s\r\n\r\n..last\r\n.\r\n"},
      {"a lone dot that would end the data", "a\n.\n", "a\r\n..\r\n\r\n.\r\n"},
      {"bare carriage returns", "Subject: s\r\rline\rend", "Subject: s\r\n\r\nline\r\nend\r\n.\r\n"},
      {"a dot after a bare carriage return", "a\r.\r\nb\r\n", "a\r\n..\r\nb\r\n\r\n.\r\n"},
      {"a carriage return before CRLF", "a\r\r\n.\r\n", "a\r\n\r\n..\r\n\r\n.\r\n"},
      {"every Bcc header with its continuation",
       "To: a@example.net\r\nBCC: b@example.net,\r\n\tc@example.net\r\nSubject: s\r\nbcc: d@example.net\r\n"
       "X-After: 1\r\n\r\nbcc: stays in the body\r\n",
       "To: a@example.net\r\nSubject: s\r\nX-After: 1\r\n\r\nbcc: stays in the body\r\n\r\n.\r\n"},
      {"empty", "", "\r\n.\r\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WireOf(c.text), c.wire) << c.name;
}

TEST(Data, TheReceivedLineGoesFirst) {
  const std::string wire = WireOf("Subject: s\r\n\r\nbody\r\n", true);
  const std::regex expected(
      "Received: from client\\.example \\(\\[127\\.0\\.0\\.1\\]\\) by client\\.example \\(\\[127\\.0\\.0\\.1\\]\\)\r\n"
      "  with SMTPD32; \\w{3}, \\d{1,2} \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\n"
      "Subject: s\r\n\r\nbody\r\n\r\n\\.\r\n");
  EXPECT_TRUE(std::regex_match(wire, expected)) << wire;
}

TEST(Data, ProgressIsReportedAfterEachPiece) {
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += std::string(98, 'a' + i % 26) + "\r\n";
  RecordingListener listener;
  EXPECT_EQ(WireOf(text, false, &listener), text + "\r\n.\r\n");
  const int64_t total = 20005;
  EXPECT_EQ(listener.sending,
            (std::vector<std::pair<int64_t, int64_t>>{{0, total}, {8000, total}, {16000, total}, {total, total}}));
}

TEST(Data, ALargeMessageArrivesWhole) {
  // Lines of every length, dots at their starts, and bare line feeds, so that pieces are cut at every place.
  std::string text = "Subject: large\r\n\r\n";
  std::string wire = text;
  for (int i = 0; text.size() < 3'000'000; ++i) {
    const std::string line = (i % 7 == 0 ? "." : "") + std::string(static_cast<size_t>(i % 997), 'z');
    text += line + (i % 3 == 0 ? "\n" : "\r\n");
    wire += (i % 7 == 0 ? "." : "") + line + "\r\n";
  }
  wire += "\r\n.\r\n";
  EXPECT_EQ(WireOf(text), wire);
}

}  // namespace
