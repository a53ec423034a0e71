// The DATA stream: what a message text becomes on the wire, and the progress reported while it goes.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "delivery/recording_listener.h"
#include "delivery/scripted_peer.h"
#include "message/message.h"

namespace {

using P = ScriptedPeer;

// Sends the text as the DATA stream to a peer that takes it, and gives back what went over the wire.
std::string WireOf(const TextPieces& text, bool receivedLine = false, RecordingListener* events = nullptr) {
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

std::string WireOf(std::string_view text, bool receivedLine = false, RecordingListener* events = nullptr) {
  TextPieces pieces;
  pieces.AppendBorrowed(text);
  return WireOf(pieces, receivedLine, events);
}

// The text cut into pieces of 1, 2 and 3 bytes in turn, so that a cut falls at every place of a line and its end.
TextPieces CutSmall(std::string_view text) {
  TextPieces pieces;
  for (size_t size = 1; !text.empty(); size = size % 3 + 1) {
    pieces.AppendBorrowed(text.substr(0, size));
    text.remove_prefix(std::min(size, text.size()));
  }
  return pieces;
}

TEST(Data, LinesAreStuffedAndEndedAsTheProtocolWants) {
  const struct {
    const char* name;
    std::string text;
    std::string wire;
  } cases[] = {
      // The CRLF that ends the last line is the first of the end mark (RFC 5321, section 4.1.1.4).
      {"leading dots", "Subject: s\r\n\r\n.hidden\r\n.\r\nend\r\n", "Subject: s\r\n\r\n..hidden\r\n..\r\nend\r\n.\r\n"},
      {"bare line feeds", "Subject: s\n\nline\n", "Subject: s\r\n\r\nline\r\n.\r\n"},
      {"no last line end", "Subject: s\r\n\r\n.last", "Subject: s\r\n\r\n..last\r\n.\r\n"},
      {"a lone dot that would end the data", "a\n.\n", "a\r\n..\r\n.\r\n"},
      {"bare carriage returns", "Subject: s\r\rline\rend", "Subject: s\r\n\r\nline\r\nend\r\n.\r\n"},
      {"a last bare carriage return", "Subject: s\r\n\r\nend\r", "Subject: s\r\n\r\nend\r\n.\r\n"},
      {"a dot after a bare carriage return", "a\r.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
      {"a carriage return before CRLF", "a\r\r\n.\r\n", "a\r\n\r\n..\r\n.\r\n"},
      {"every Bcc header with its continuation",
       "To: a@example.net\r\nBCC: b@example.net,\r\n\tc@example.net\r\nSubject: s\r\nbcc: d@example.net\r\n"
       "X-After: 1\r\n\r\nbcc: stays in the body\r\n",
       "To: a@example.net\r\nSubject: s\r\nX-After: 1\r\n\r\nbcc: stays in the body\r\n.\r\n"},
      {"a short header line and a short Bcc", "A: 1\r\nbcc:\r\n\t2\r\nB\r\n\r\nb", "A: 1\r\nB\r\n\r\nb\r\n.\r\n"},
      {"a last Bcc line without its end", "Subject: s\r\nBcc: x@example.net", "Subject: s\r\n.\r\n"},
      {"empty", "", ".\r\n"},
  };
  for (const auto& c : cases) {
    RecordingListener whole;
    EXPECT_EQ(WireOf(c.text, false, &whole), c.wire) << c.name;
    // The total that the progress ends with is what went over the wire.
    const auto size = static_cast<int64_t>(c.wire.size());
    EXPECT_EQ(whole.sending.back(), std::make_pair(size, size)) << c.name;
    RecordingListener cut;
    EXPECT_EQ(WireOf(CutSmall(c.text), false, &cut), c.wire) << c.name << ", in small pieces";
    EXPECT_EQ(cut.sending.back(), std::make_pair(size, size)) << c.name << ", in small pieces";
  }
}

TEST(Data, TheReceivedLineGoesFirst) {
  const std::string wire = WireOf("Subject: s\r\n\r\nbody\r\n", true);
  const std::regex expected(
      "Received: from client\\.example \\(\\[127\\.0\\.0\\.1\\]\\) by client\\.example \\(\\[127\\.0\\.0\\.1\\]\\)\r\n"
      "  with SMTPD32; \\w{3}, \\d{1,2} \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\n"
      "Subject: s\r\n\r\nbody\r\n\\.\r\n");
  EXPECT_TRUE(std::regex_match(wire, expected)) << wire;
}

TEST(Data, ProgressIsReportedAfterEachLargeWrite) {
  std::string text;
  while (text.size() < 600'000)
    text += std::string(98, static_cast<char>('a' + text.size() / 100 % 26)) + "\r\n";
  RecordingListener listener;
  EXPECT_EQ(WireOf(text, false, &listener), text + ".\r\n");
  const auto total = static_cast<int64_t>(text.size() + 3);
  EXPECT_EQ(listener.sending, (std::vector<std::pair<int64_t, int64_t>>{
                                  {0, total}, {256 * 1024, total}, {512 * 1024, total}, {total, total}}));
}

TEST(Data, ALargeMessageArrivesWhole) {
  // Lines of every length, dots at their starts, and bare line feeds, so that writes are cut at every place.
  std::string text = "Subject: large\r\n\r\n";
  std::string wire = text;
  for (int i = 0; text.size() < 3'000'000; ++i) {
    const std::string line = (i % 7 == 0 ? "." : "") + std::string(static_cast<size_t>(i % 997), 'z');
    text += line + (i % 3 == 0 ? "\n" : "\r\n");
    wire += (i % 7 == 0 ? "." : "") + line + "\r\n";
  }
  wire += ".\r\n";
  EXPECT_EQ(WireOf(text), wire);
}

// The wire back to the message: the end mark off, and the dot that the stream put before a line taken away again.
std::string Unstuffed(std::string wire) {
  EXPECT_TRUE(wire.ends_with("\r\n.\r\n"));
  wire.resize(wire.size() - 3);
  if (wire.starts_with("..")) wire.erase(0, 1);
  for (size_t at = wire.find("\r\n.."); at != std::string::npos; at = wire.find("\r\n..", at + 3))
    wire.erase(at + 2, 1);
  return wire;
}

std::string Bytes(size_t count, unsigned seed) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i)
    bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) % 256);
  return bytes;
}

TEST(Data, ABuiltMessageGoesFromItsPiecesAsItsWholeTextWould) {
  const auto attach = [](std::vector<size_t> sizes) {
    return [sizes](CSmtpMessage& m) {
      for (size_t i = 0; i < sizes.size(); ++i)
        m.AddAttachmentData("file" + std::to_string(i) + ".bin", Bytes(sizes[i], static_cast<unsigned>(i)));
    };
  };
  const struct {
    const char* name;
    std::function<void(CSmtpMessage&)> make;
  } cases[] = {
      {"plain", [](CSmtpMessage&) {}},
      {"HTML with its text alternative",
       [](CSmtpMessage& m) {
         m.BodyFormat = 1;
         m.BodyText = "<p>Hello</p><p>.dot</p>";
       }},
      {"related picture",
       [](CSmtpMessage& m) {
         m.BodyFormat = 1;
         const std::string id = m.AddInlineData("pic.png", Bytes(5000, 1));
         m.BodyText = "<img src=\"cid:" + id + "\">";
       }},
      {"attachments about the line and write sizes", attach({0, 1, 57, 57 * 4096, 300'000, 1'100'000})},
      {"one attachment as the whole body",
       [](CSmtpMessage& m) {
         m.BodyText.clear();
         m.AddAttachmentData("only.bin", Bytes(700'000, 3));
       }},
      {"8-bit text",
       [](CSmtpMessage& m) {
         m.TransferEncoding = 0;
         m.deliveryRoad = DeliveryRoad{.eightBitMime = true, .smtpUtf8 = true};
         m.BodyText =
             "Gr\xC3\xBC\xC3\x9F"
             "e\r\n.\r\n";
       }},
      {"Bcc and lines that begin with a dot",
       [](CSmtpMessage& m) {
         m.AddRecipient("hidden@example.org", "", RecipientKind::Bcc);
         m.TransferEncoding = 0;
         m.BodyText = ".first\r\n.\r\n..\r\nlast";
         m.AddAttachmentData("notes.txt", ".a dot line\r\n", {}, "text/plain");
       }},
      {"bytes as they are",
       [](CSmtpMessage& m) {
         m.AttachmentEncoding = 0;
         m.AddAttachmentData("lines.txt", std::string(400'000, 'x') + "\r\n.\r\n");
       }},
      {"an 8-bit message part on a road without 8BITMIME, whose 7-bit form lives only as long as the build",
       [](CSmtpMessage& m) {
         m.deliveryRoad = DeliveryRoad{};
         std::string inner = "Subject: inner\r\n\r\n";
         while (inner.size() < 2'000'000)
           inner +=
               "Gr\xC3\xBC\xC3\x9F"
               "e aus dem Innern\r\n";
         m.AddAttachmentData("inner.eml", inner, {}, "message/rfc822");
       }},
      {"style lines",
       [](CSmtpMessage& m) {
         m.Style = 2;
         m.AddAttachmentData("styled.bin", Bytes(3000, 4));
       }},
  };
  for (const auto& c : cases) {
    CSmtpMessage message;
    message.From = CMailAddress("ann@example.com", "Ann");
    message.AddRecipient("bob@example.net", "Bob", RecipientKind::To);
    message.Subject = c.name;
    message.BodyText = "Hello, Bob.";
    c.make(message);
    const TextPieces pieces = message.BuildMessagePieces();
    const std::string whole = pieces.Join();

    const std::string wire = WireOf(pieces);
    EXPECT_EQ(wire, WireOf(whole)) << c.name;
    std::string expected = whole;
    if (const size_t bcc = expected.find("\r\nBcc: "); bcc != std::string::npos)
      expected.erase(bcc + 2, expected.find("\r\n", bcc + 2) - bcc);
    EXPECT_EQ(Unstuffed(wire), expected.ends_with("\r\n") ? expected : expected + "\r\n") << c.name;
  }
}

}  // namespace
