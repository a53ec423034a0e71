#include <gtest/gtest.h>

#include "message/message.h"

namespace {

using Addresses = std::vector<std::pair<std::string, std::string>>;

Addresses Entries(const std::vector<CMailAddress>& list) {
  Addresses entries;
  for (const CMailAddress& entry : list)
    entries.emplace_back(entry.name, entry.address);
  return entries;
}

TEST(MessageModel, StartsWithTheDefaults) {
  const CSmtpMessage message;
  EXPECT_EQ(message.Charset, "utf-8");
  EXPECT_EQ(message.codePage, 65001u);
  EXPECT_EQ(message.TransferEncoding, 3u);
  EXPECT_EQ(message.AttachmentEncoding, 4u);
  EXPECT_EQ(message.HeaderEncoding, 1u);
  EXPECT_EQ(message.Priority, 3u);
  EXPECT_EQ(message.SpecialFlags, 1u);
  EXPECT_EQ(message.WrapEmailAddr, 1u);
  EXPECT_EQ(message.AutoCalendar, 1u);
  EXPECT_EQ(message.SMIMERFCCompatibility, 1u);
  EXPECT_EQ(message.EncryptionAlgorithm, 4u);
  EXPECT_EQ(message.SignatureHashAlgorithm, 1u);
}

TEST(MessageModel, AddsRecipientsByKind) {
  CSmtpMessage message;
  EXPECT_TRUE(message.AddRecipient(" to@example.com\r\n", "\tTo Name ", RecipientKind::To));
  EXPECT_TRUE(message.AddRecipient("cc@example.com", "", RecipientKind::Cc));
  EXPECT_TRUE(message.AddRecipient("bcc@example.com", "", RecipientKind::Bcc));
  EXPECT_TRUE(message.AddRecipient("other@example.com", "", 7));
  EXPECT_TRUE(message.AddRecipient("josé@bücher.example", "", RecipientKind::To));
  EXPECT_FALSE(message.AddRecipient("", "Nobody", RecipientKind::Cc));

  EXPECT_EQ(Entries(message.To),
            (Addresses{{"To Name", "to@example.com"}, {"", "other@example.com"}, {"", "josé@xn--bcher-kva.example"}}));
  EXPECT_EQ(Entries(message.Cc), (Addresses{{"", "cc@example.com"}}));
  EXPECT_EQ(Entries(message.Bcc), (Addresses{{"", "bcc@example.com"}}));

  message.ClearRecipients(RecipientKind::Cc);
  EXPECT_TRUE(message.Cc.empty());
  EXPECT_EQ(message.To.size(), 3u);
}

TEST(MessageModel, SplitsAnAddressList) {
  CSmtpMessage message;
  EXPECT_EQ(message.AddRecipientList("\"Doe, John\" <jd@example.com>; plain@example.com,\n'Ann' <<ann@example.com>>,,",
                                     RecipientKind::Cc),
            3u);
  EXPECT_EQ(Entries(message.Cc),
            (Addresses{{"Doe, John", "jd@example.com"}, {"", "plain@example.com"}, {"Ann", "ann@example.com"}}));

  const std::string longName(250, 'n');
  EXPECT_EQ(message.AddRecipientList(longName + " <a@example.com>, " + std::string(249, 'm') + " <b@example.com>",
                                     RecipientKind::To),
            1u);
  EXPECT_EQ(Entries(message.To), (Addresses{{std::string(249, 'm'), "b@example.com"}}));
}

TEST(MessageModel, KeepsHeaderKeysInTheOrderTheyWereLastSet) {
  CSmtpMessage message;
  message.AddHeader("A", "1");
  message.AddHeader("B", "2");
  message.AddHeader("A", "3");
  message.AddHeader("a", "4");
  Addresses entries(message.headers.begin(), message.headers.end());
  EXPECT_EQ(entries, (Addresses{{"B", "2"}, {"A", "3"}, {"a", "4"}}));
  EXPECT_EQ(message.GetHeader("A"), "3");
  EXPECT_EQ(message.GetHeader("missing"), "");

  message.ClearHeaderEx("A");
  EXPECT_EQ(message.headers.size(), 2u);
  message.ClearHeaders();
  EXPECT_TRUE(message.headers.empty());
}

TEST(MessageModel, SetsThePriorityAndAMailerForIt) {
  struct Case {
    uint32_t given;
    std::string mailerBefore;
    uint32_t stored;
    std::string mailerAfter;
  };
  for (const Case& c : std::vector<Case>{{0, "", 3, ""},
                                         {3, "", 3, ""},
                                         {5, "", 5, "ZEDA Dudiridar"},
                                         {2, "", 2, "ZEDA Dudiridar"},
                                         {1, "Mine", 1, "Mine"},
                                         {6, "", 3, ""}}) {
    CSmtpMessage message;
    message.mailer = c.mailerBefore;
    message.SetPriority(c.given);
    EXPECT_EQ(message.Priority, c.stored) << c.given;
    EXPECT_EQ(message.mailer, c.mailerAfter) << c.given;
  }
}

TEST(MessageModel, ChangesOneHeaderLineOfAPart) {
  CSmtpMessage message;
  message.parts.emplace_back(
      "", "a.txt", "Content-Type: text/plain;\r\n\tname=\"a.txt\"\r\nContent-Disposition: inline\r\n\r\nabc\r\n\r\n");
  message.SetAttHeader(0, " content-disposition: ", "attachment");
  EXPECT_EQ(message.parts[0].partText.str(),
            "Content-Type: text/plain;\r\n\tname=\"a.txt\"\r\ncontent-disposition: attachment\r\n\r\nabc\r\n\r\n");

  message.SetAttHeader(0, "X-New", "yes");
  EXPECT_TRUE(message.parts[0].partText.str().starts_with("X-New: yes\r\nContent-Type: text/plain;"));

  message.SetAttHeader(0, "Content-Type", "");
  EXPECT_EQ(message.parts[0].partText.str(), "X-New: yes\r\ncontent-disposition: attachment\r\n\r\nabc\r\n\r\n");

  const std::string before = message.parts[0].partText.str();
  message.SetAttHeader(1, "X-New", "no");
  message.SetAttHeader(-1, "X-New", "no");
  message.SetAttHeader(0, " : ", "no");
  EXPECT_EQ(message.parts[0].partText.str(), before);

  // A line break inside can neither start another header line nor end the block; a fold stays a fold.
  message.SetAttHeader(0, "X-New", "no\r\nBcc: evil@example.com\r\n\r\nbody");
  EXPECT_TRUE(
      message.parts[0].partText.str().starts_with("X-New: no Bcc: evil@example.com body\r\ncontent-disposition"));
  message.SetAttHeader(0, "X-New\r\nBcc", "one;\r\n\ttwo");
  EXPECT_TRUE(message.parts[0].partText.str().starts_with("X-NewBcc: one;\r\n\ttwo\r\nX-New: no"));
}

TEST(MessageModel, ClearsAttachmentsAndInlinesApart) {
  CSmtpMessage message;
  message.parts.emplace_back("", "file.txt", "a");
  message.parts.emplace_back("id@host", "pic.png", "b");
  CSmtpMessage other;
  other.parts = message.parts;

  message.ClearAttachments();
  ASSERT_EQ(message.parts.size(), 1u);
  EXPECT_EQ(message.parts[0].fileName, "pic.png");
  other.ClearInlines();
  ASSERT_EQ(other.parts.size(), 1u);
  EXPECT_EQ(other.parts[0].fileName, "file.txt");
}

}  // namespace
