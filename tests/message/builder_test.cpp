#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "foundation/date_text.h"
#include "foundation/header_lines.h"
#include "foundation/text.h"
#include "message/message.h"

namespace {

// Up to the CRLF of its last line; the whole text of a message without a body.
std::string HeaderBlock(std::string_view text) {
  const size_t end = text.find("\r\n\r\n");
  return std::string(end == std::string_view::npos ? text : text.substr(0, end + 2));
}

std::vector<std::string> Names(std::string_view text) {
  std::vector<std::string> names;
  const std::string block = HeaderBlock(text);
  for (const HeaderField& field : GetHeaderFields(block))
    names.emplace_back(field.name);
  return names;
}

// The lines of the header block that do not continue another.
std::vector<std::string> LineStarts(std::string_view block) {
  std::vector<std::string> starts;
  for (const std::string_view line : Split(block, '\n')) {
    if (!line.empty() && line.front() != ' ' && line.front() != '\t')
      starts.emplace_back(line.substr(0, line.find(':')));
  }
  return starts;
}

void Simple(CSmtpMessage& message) {
  message.From = CMailAddress("ann@example.com", "Ann Smith");
  message.AddRecipient("bob@example.net", "", RecipientKind::To);
  message.Subject = "Hello there";
  message.BodyText = "Hi Bob";
}

TEST(Builder, WritesTheHeaderBlockInItsOrder) {
  CSmtpMessage message;
  Simple(message);
  const std::string text = message.BuildMessage();
  EXPECT_EQ(Names(text), (std::vector<std::string>{"Message-ID", "From", "To", "Subject", "Date", "MIME-Version",
                                                   "Content-Type", "Content-Transfer-Encoding"}));
  EXPECT_NE(text.find("\r\nFrom: \"Ann Smith\" <ann@example.com>\r\nTo: <bob@example.net>\r\nSubject: Hello there\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("\r\nMIME-Version: 1.0\r\nContent-Type: text/plain;\r\n\tcharset=\"utf-8\"\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n\r\nHi Bob\r\n"),
            std::string::npos);
  EXPECT_EQ(message.GetHeader("Message-ID"), GetHeaderValueOrEmpty(text, "Message-ID"));
  EXPECT_NE(message.BuildMessage(), text);

  message.SetPriority(1);
  const std::string urgent = message.BuildMessage();
  EXPECT_EQ(Names(urgent),
            (std::vector<std::string>{"Message-ID", "From", "To", "Subject", "Date", "X-Priority", "X-Mailer",
                                      "MIME-Version", "Content-Type", "Content-Transfer-Encoding"}));
  EXPECT_NE(urgent.find("X-Priority: 1\r\nX-Mailer: ZEDA Dudiridar\r\n"), std::string::npos);
}

TEST(Builder, WritesAddressesAsAsked) {
  CSmtpMessage message;
  message.From = CMailAddress("ann@example.com", "");
  message.WrapEmailAddr = 0;
  for (const char* address : {"a@example.com", "b@example.com", "c@example.com"}) {
    message.AddRecipient(address, address[0] == 'b' ? "Bee" : "", RecipientKind::To);
  }
  message.AddRecipient("d@example.com", "D@Example.com", RecipientKind::Cc);
  message.AddRecipient("e@example.com", "Secret", RecipientKind::Bcc);
  message.Sender = CMailAddress("s@example.com", "Só");
  message.ReplyTo = "Reply <r@example.com>, plain@example.com";
  message.ReadReceipt = 1;
  const std::string text = message.BuildMessage();
  const std::string block = HeaderBlock(text);
  EXPECT_NE(block.find("\r\nFrom: ann@example.com\r\n"), std::string::npos) << block;
  EXPECT_NE(block.find("\r\nTo: <a@example.com>,\r\n\t\"Bee\" <b@example.com>,\r\n\t<c@example.com>\r\n"),
            std::string::npos);
  EXPECT_NE(block.find("\r\nCc: <d@example.com>\r\nBcc: \"Secret\" <e@example.com>\r\n"), std::string::npos);
  EXPECT_NE(block.find("Sender: =?utf-8?B?U8Oz?= <s@example.com>\r\n"), std::string::npos);
  EXPECT_NE(block.find("Reply-To: \"Reply\" <r@example.com>, plain@example.com\r\n"), std::string::npos);
  EXPECT_NE(block.find("Disposition-Notification-To: <ann@example.com>\r\n"), std::string::npos);

  message.From = CMailAddress("ann@example.com", "ann@example.com");
  message.DisplayTo = "  Undisclosed  ";
  const std::string shown = message.BuildMessage();
  EXPECT_NE(shown.find("\r\nFrom: \"ann@example.com\" <ann@example.com>\r\n"), std::string::npos);
  EXPECT_NE(shown.find("\r\nTo: Undisclosed\r\n"), std::string::npos);
  EXPECT_EQ(message.DisplayTo, "Undisclosed");
  EXPECT_EQ(message.To.size(), 3u);
}

TEST(Builder, PlacesTheDateAndTheClientsHeaders) {
  CSmtpMessage message;
  Simple(message);
  message.AddHeader("X-First", "1");
  message.AddHeader("Subject", "replaced");
  message.AddHeader("subject", "kept");
  message.SpecialFlags |= SpecialFlag::DateBeforeFrom;
  message.ReadReceipt = 1;
  EXPECT_EQ(Names(message.BuildMessage()),
            (std::vector<std::string>{"X-First", "subject", "Message-ID", "Disposition-Notification-To", "Date", "From",
                                      "To", "Subject", "MIME-Version", "Content-Type", "Content-Transfer-Encoding"}));

  message.Date = 46000.5;  // 9 December 2025, noon
  const std::string text = message.BuildMessage();
  const std::string date(GetHeaderValueOrEmpty(text, "Date"));
  // The zone is that of the moment of building, whatever the date.
  const std::string now = FormatRfc822Date();
  EXPECT_EQ(date, "Tue, 9 Dec 2025 12:00:00 " + now.substr(now.size() - 5));
}

TEST(Builder, AddsATextAlternativeOnce) {
  CSmtpMessage message;
  Simple(message);
  message.BodyFormat = 1;
  message.BodyText = "<p>Hi</p><p>there</p>";
  const std::string text = message.BuildMessage();
  EXPECT_EQ(message.AltBody, "Hi\r\nthere\r\n");
  EXPECT_EQ(message.BodyText, "<p>Hi</p><p>there</p>");
  EXPECT_LT(text.find("text/plain"), text.find("text/html"));
  message.BodyText = "<p>changed</p>";
  message.BuildMessage();
  EXPECT_EQ(message.AltBody, "Hi\r\nthere\r\n");
}

TEST(Builder, WritesTheStyleLinesAtTheEndOfTheHeaderBlock) {
  CSmtpMessage message;
  Simple(message);
  message.Style = 2;
  message.SetPriority(5);
  const std::string text = message.BuildMessage();
  EXPECT_EQ(message.mailer, "Outlook");
  EXPECT_NE(text.find("Content-Transfer-Encoding: quoted-printable\r\nX-Priority: 5 (Lowest)\r\n"
                      "X-MSMail-Priority: Low\r\nX-Mailer: Microsoft Outlook IMO, Build 9.0.2416 (9.0.2911.0)\r\n"
                      "Importance: Low\r\nX-MimeOLE: Produced By Microsoft MimeOLE V6.00.2739.300\r\n\r\nHi Bob"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::ranges::count(LineStarts(HeaderBlock(text)), std::string("X-Priority")), 1);
  const std::string id(GetHeaderValueOrEmpty(text, "Message-ID"));
  EXPECT_EQ(id.find('@'), 31u) << id;
}

TEST(Builder, EndsTheHeaderBlockOfAStyledMessageWithoutBody) {
  for (const uint32_t style : {1u, 2u}) {
    CSmtpMessage message;
    message.From = CMailAddress("ann@example.com", "");
    message.Style = style;
    const std::string text = message.BuildMessage();
    ASSERT_TRUE(text.ends_with("\r\n\r\n")) << text;
    EXPECT_EQ(text.find("\r\n\r\n"), text.size() - 4);
    EXPECT_NE(text.find("\r\nMIME-Version: 1.0\r\nX-Priority: 3"), std::string::npos) << text;
  }
}

TEST(Builder, KeepsEveryCallersTextInsideItsOwnHeaderLine) {
  const std::string inject = "x\r\nBcc: evil@example.com\r\n\r\nbody";
  const std::vector<std::function<void(CSmtpMessage&)>> attempts = {
      [&](CSmtpMessage& m) { m.From = CMailAddress("ann@example.com", inject); },
      [&](CSmtpMessage& m) { m.From = CMailAddress("ann@example.com" + inject, ""); },
      [&](CSmtpMessage& m) { m.AddRecipient("bob@example.net", inject, RecipientKind::To); },
      [&](CSmtpMessage& m) { m.AddRecipient("bob@example.net\r\nBcc: evil@example.com", "", RecipientKind::Cc); },
      [&](CSmtpMessage& m) { m.Sender = CMailAddress("s@example.com" + inject, "S" + inject); },
      [&](CSmtpMessage& m) { m.Subject = inject; },
      [&](CSmtpMessage& m) { m.AddHeader("X-Custom", inject); },
      [&](CSmtpMessage& m) { m.AddHeader("X-Key\r\nBcc", "value"); },
      [&](CSmtpMessage& m) { m.AddHeader("\r\n", "value"); },
      [&](CSmtpMessage& m) { m.DisplayTo = inject; },
      [&](CSmtpMessage& m) { m.MessageID = "<id@example.com>" + inject; },
      [&](CSmtpMessage& m) { m.mailer = inject; },
      [&](CSmtpMessage& m) { m.ReplyTo = "r@example.com" + inject; },
      [&](CSmtpMessage& m) { m.ReturnPath = "rp@example.com" + inject; },
      [&](CSmtpMessage& m) { m.Charset = "utf-8" + inject; },
      [&](CSmtpMessage& m) { m.BodyFormatEx = "text/html" + inject; },
      [&](CSmtpMessage& m) { m.AddAttachmentData("a" + inject, "x", {}, "text/plain" + inject); },
  };
  for (size_t i = 0; i < attempts.size(); ++i) {
    for (const uint32_t encoding : {0u, 1u, 2u}) {
      CSmtpMessage message;
      message.HeaderEncoding = encoding;
      Simple(message);
      attempts[i](message);
      const std::string text = message.BuildMessage(true);
      const std::string block = HeaderBlock(text);
      for (const std::string& start : LineStarts(block)) {
        EXPECT_NE(ToLowerAscii(start), "bcc") << "attempt " << i << ", encoding " << encoding << ":\n" << block;
      }
      // The body ends the header block only where the builder ends it.
      EXPECT_EQ(text.find("\r\n\r\nbody"), std::string::npos) << "attempt " << i << ":\n" << text;
    }
    CSmtpMessage queued;
    Simple(queued);
    attempts[i](queued);
    const std::string sender = queued.GetXSenderHeader();
    const std::string recipients = queued.GetXRcptToHeader();
    EXPECT_EQ(sender.find("\r\n"), sender.size() - 2) << sender;
    EXPECT_EQ(recipients.find("\r\n\r\n"), std::string::npos) << recipients;
    for (const std::string& start : LineStarts(recipients))
      EXPECT_NE(ToLowerAscii(start), "bcc") << recipients;
  }
}

TEST(Builder, KeepsFoldedValuesFolded) {
  CSmtpMessage message;
  Simple(message);
  message.AddHeader("X-Folded", "one;\r\n\ttwo;\r\n three");
  message.AddHeader("X-Blank", "one\r\n \r\n\ttwo\r\n");
  const std::string text = message.BuildMessage();
  EXPECT_NE(text.find("X-Folded: one;\r\n\ttwo;\r\n three\r\n"), std::string::npos);
  EXPECT_NE(text.find("X-Blank: one \r\n\ttwo\r\n"), std::string::npos);
}

TEST(Builder, ReturnsARawMessageAsItIs) {
  CSmtpMessage message;
  Simple(message);
  message.raw_Content = "Subject: raw\r\n\r\nbody\r\n";
  EXPECT_EQ(message.BuildMessage(), message.raw_Content);
  EXPECT_TRUE(message.headers.empty());
}

TEST(Builder, WritesTheQueueLines) {
  CSmtpMessage message;
  EXPECT_EQ(message.GetXRcptToHeader(), "X-Rcpt-To:\r\n");
  message.From = CMailAddress("ann@example.com", "Ann");
  message.AddRecipient("b@example.com", "Bee", RecipientKind::To);
  message.AddRecipient("c@example.com", "", RecipientKind::Cc);
  message.AddRecipient("d@example.com", "Dé", RecipientKind::Bcc);
  EXPECT_EQ(message.GetXSenderHeader(), "X-Sender: \"Ann\" <ann@example.com>\r\n");
  EXPECT_EQ(message.GetXRcptToHeader(),
            "X-Rcpt-To: \"Bee\" <b@example.com>,\r\n\t<c@example.com>,\r\n\t\"Dé\" <d@example.com>\r\n");
  message.ReturnPath = "bounce@example.com";
  EXPECT_EQ(message.GetXSenderHeader(), "X-Sender: bounce@example.com\r\n");

  message.BuildMessage(true);
  EXPECT_EQ(message.GetHeader("x-sender"), "bounce@example.com");
  EXPECT_EQ(message.GetXSenderHeader(), "");
  EXPECT_TRUE(message.BuildMessage().starts_with("x-sender: bounce@example.com\r\n"));
}

TEST(Builder, KeepsTheDkFileLineForQueuesOnly) {
  CSmtpMessage message;
  Simple(message);
  message.AddHeader("X-DK-File", "C:\\keys\\dk.txt");
  EXPECT_EQ(message.BuildMessage().find("X-DK-File"), std::string::npos);
  EXPECT_NE(message.BuildMessage(false, true).find("X-DK-File: C:\\keys\\dk.txt\r\n"), std::string::npos);
}

TEST(Builder, GivesTheHeadersOfAFullBuild) {
  CSmtpMessage message;
  Simple(message);
  const std::string headers = message.BuildHeaders();
  EXPECT_TRUE(headers.ends_with("Content-Transfer-Encoding: quoted-printable")) << headers;
  EXPECT_EQ(message.GetHeader("Message-ID"), GetHeaderValueOrEmpty(headers, "Message-ID"));
}

TEST(Builder, BuildsLargeMessages) {
  CSmtpMessage message;
  Simple(message);
  message.TransferEncoding = 4;
  message.BodyText = std::string(5'000'000, 'b');
  for (int i = 0; i < 4; ++i)
    message.AddAttachmentData("part" + std::to_string(i) + ".bin", std::string(5'000'000, 'p'));
  const std::string text = message.BuildMessage();
  EXPECT_GT(text.size(), 25'000'000u * 4 / 3);
  EXPECT_TRUE(text.ends_with("--\r\n"));
}

}  // namespace
