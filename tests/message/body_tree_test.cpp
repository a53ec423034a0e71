#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "foundation/text.h"
#include "message/message.h"

namespace {

// The shape of a body: each entity's type, with the parts of a multipart entity in brackets.
std::string Shape(std::string_view entity) {
  const auto header_end = entity.find("\r\n\r\n");
  const std::string_view head = entity.substr(0, header_end);
  std::cmatch type;
  static const std::regex typeLine("Content-Type: ([^;\\r]+)");
  if (!std::regex_search(head.begin(), head.end(), type, typeLine)) return "?";
  std::string shape = type[1];
  static const std::regex boundaryParameter("boundary=\"([^\"]+)\"");
  std::cmatch boundary;
  if (!std::regex_search(head.begin(), head.end(), boundary, boundaryParameter)) return shape;
  const std::string delimiter = "--" + std::string(boundary[1]) + "\r\n";
  const std::string close = "--" + std::string(boundary[1]) + "--\r\n";
  const size_t end = entity.find(close);
  if (end == std::string_view::npos) return shape + "(unclosed)";
  std::vector<std::string> children;
  for (size_t at = entity.find(delimiter); at < end;) {
    const size_t start = at + delimiter.size();
    const size_t next = std::min(entity.find(delimiter, start), end);
    children.push_back(Shape(entity.substr(start, next - start)));
    at = next;
  }
  shape += "(";
  for (size_t i = 0; i < children.size(); ++i)
    shape += (i ? " " : "") + children[i];
  return shape + ")";
}

std::string Body(CSmtpMessage& message) {
  uint32_t number = 1;
  TextPieces body;
  message.BuildBody(number, body);
  return body.Join();
}

constexpr char kCalendar[] = "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nEND:VCALENDAR\r\n";

TEST(BodyTree, TakesTheShapeOfTheMessage) {
  struct Case {
    std::string what;
    std::function<void(CSmtpMessage&)> make;
    std::string shape;
  };
  const std::vector<Case> cases = {
      {"plain text", [](CSmtpMessage& m) { m.BodyText = "hi"; }, "text/plain"},
      {"plain text ignores AltBody",
       [](CSmtpMessage& m) {
         m.BodyText = "hi";
         m.AltBody = "alt";
       },
       "text/plain"},
      {"HTML with a text alternative",
       [](CSmtpMessage& m) {
         m.BodyText = "<b>hi</b>";
         m.BodyFormat = 1;
         m.AltBody = "hi";
       },
       "multipart/alternative(text/plain text/html)"},
      {"HTML with its own media type",
       [](CSmtpMessage& m) {
         m.BodyText = "<b>hi</b>";
         m.BodyFormat = 1;
         m.AltBody = "hi";
         m.BodyFormatEx = "text/enriched";
       },
       "multipart/alternative(text/plain text/enriched)"},
      {"HTML with a picture it shows",
       [](CSmtpMessage& m) {
         m.BodyFormat = 1;
         m.AltBody = "hi";
         const std::string id = m.AddInlineData("logo.dat", "x");
         m.BodyText = "<img src=\"cid:" + id + "\">";
       },
       "multipart/related(multipart/alternative(text/plain text/html) application/octet-stream)"},
      {"HTML with a picture and an attachment",
       [](CSmtpMessage& m) {
         m.BodyFormat = 1;
         m.BodyText = "<p>see</p>";
         m.AltBody = "see";
         m.AddInlineData("logo.png", "x");
         m.AddAttachmentData("a.txt", "x");
       },
       "multipart/mixed(multipart/related(multipart/alternative(text/plain text/html) image/png) text/plain)"},
      {"an inline part the body does not show",
       [](CSmtpMessage& m) {
         m.BodyText = "text";
         m.AddInlineData("doc.pdf", "x");
       },
       "multipart/mixed(text/plain application/pdf)"},
      {"two attachments",
       [](CSmtpMessage& m) {
         m.BodyText = "text";
         m.AddAttachmentData("a.txt", "x");
         m.AddAttachmentData("b.zip", "x");
       },
       "multipart/mixed(text/plain text/plain application/x-zip-compressed)"},
      {"no text and one attachment", [](CSmtpMessage& m) { m.AddAttachmentData("a.zip", "x"); },
       "application/x-zip-compressed"},
      {"no text and two attachments",
       [](CSmtpMessage& m) {
         m.AddAttachmentData("a.zip", "x");
         m.AddAttachmentData("b.zip", "x");
       },
       "multipart/mixed(application/x-zip-compressed application/x-zip-compressed)"},
      {"a calendar alone", [](CSmtpMessage& m) { m.AddAttachmentData("invite.ics", kCalendar); }, "text/calendar"},
      {"a calendar and an attachment",
       [](CSmtpMessage& m) {
         m.AddAttachmentData("invite.ics", kCalendar);
         m.AddAttachmentData("a.zip", "x");
       },
       "multipart/mixed(multipart/alternative(text/plain text/calendar) text/calendar "
       "application/x-zip-compressed)"},
      {"a report",
       [](CSmtpMessage& m) {
         m.BodyText = "failed";
         m.MultipartReportType = "multipart/report; report-type=delivery-status";
         m.AddAttachmentData("status.txt", "x", {}, "message/delivery-status");
       },
       "multipart/report(text/plain message/delivery-status)"},
  };
  for (const Case& c : cases) {
    CSmtpMessage message;
    c.make(message);
    EXPECT_EQ(Shape(Body(message)), c.shape) << c.what;
  }
}

TEST(BodyTree, WritesTheTextPartLines) {
  CSmtpMessage message;
  message.BodyText = "caf\xC3\xA9";
  EXPECT_EQ(Body(message),
            "Content-Type: text/plain;\r\n\tcharset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
            "caf=C3=A9\r\n\r\n");

  message.TransferEncoding = 8;
  message.Charset = "iso-8859-1\r\nBcc: x";
  message.BodyText = "cafe";
  EXPECT_EQ(Body(message), "Content-Type: text/plain;\r\n\tcharset=\"iso-8859-1Bcc:x\"\r\n\r\ncafe\r\n");
}

TEST(BodyTree, SendsTextThatSevenBitCannotCarryQuotedPrintable) {
  struct Case {
    uint32_t encoding;
    uint32_t noWrap;
    std::string text;
    bool quoted;
  };
  const std::string longWord(1200, 'w');
  for (const Case& c : std::vector<Case>{
           {1, 0, "plain words", false},
           {1, 0, "caf\xC3\xA9", true},
           {8, 0, "caf\xC3\xA9", true},
           // The wrap cuts only at blanks: a longer word than a line may hold is carried by quoted-printable.
           {1, 0, "see " + longWord, true},
           {8, 1, std::string(600, 'a') + " " + std::string(600, 'b'), true},
           {8, 0, std::string(600, 'a') + " " + std::string(600, 'b'), false},
       }) {
    CSmtpMessage message;
    message.TransferEncoding = c.encoding;
    message.NoWrapBody = c.noWrap;
    message.BodyText = c.text;
    const std::string body = Body(message);
    EXPECT_EQ(body.find("Content-Transfer-Encoding: quoted-printable\r\n") != std::string::npos, c.quoted) << body;
    for (const std::string_view line : Split(body, '\n'))
      EXPECT_LE(line.size(), 999u);
  }
}

TEST(BodyTree, LabelsEightBitTextOnlyOnARoadThatCarriesIt) {
  struct Case {
    uint32_t encoding;
    bool eightBit;
    std::string text;
    std::string_view encodingLine;  // empty: none
  };
  constexpr std::string_view kEightBit = "Content-Transfer-Encoding: 8bit\r\n";
  constexpr std::string_view kQuoted = "Content-Transfer-Encoding: quoted-printable\r\n";
  const std::string cafe = "caf\xC3\xA9";
  for (const Case& c : std::vector<Case>{
           {2, true, cafe, kEightBit},
           {2, false, cafe, kQuoted},
           {2, true, "plain words", {}},
           // A bare LF becomes CRLF, as every line end of a text does.
           {2, true, cafe + "\nbare", kEightBit},
           // 7bit or an encoding was asked, or 8bit cannot carry the bytes: a NUL, a line that no blank lets the wrap
           // cut.
           {1, true, cafe, kQuoted},
           {3, true, cafe, kQuoted},
           {2, true, cafe + std::string(1, '\0'), kQuoted},
           {2, true, cafe + " " + std::string(1200, 'w'), kQuoted},
       }) {
    CSmtpMessage message;
    message.TransferEncoding = c.encoding;
    if (c.eightBit) message.deliveryRoad = DeliveryRoad{.eightBitMime = true};
    message.BodyText = c.text;
    const std::string body = Body(message);
    const size_t head = body.find("\r\n\r\n");
    const std::string_view header = std::string_view(body).substr(0, head + 2);
    EXPECT_EQ(header.find("Content-Transfer-Encoding"),
              c.encodingLine.empty() ? std::string::npos : header.find(c.encodingLine))
        << body;
    EXPECT_NE(header.find(c.encodingLine), std::string::npos) << body;
    // 8bit keeps every byte as it was, its line ends as CRLF.
    if (c.encodingLine == kEightBit) {
      EXPECT_EQ(body.substr(head + 4), NormalizeCrlf(c.text) + "\r\n") << body;
    }
  }
}

TEST(BodyTree, FillsAnEmptyBodyWhereItMust) {
  CSmtpMessage message;
  message.TransferEncoding = 4;
  EXPECT_EQ(message.BuildMainTextPart().Join(),
            "Content-Type: text/plain;\r\n\tcharset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\nIA==\r\n");
  EXPECT_EQ(message.BodyText, " ");

  CSmtpMessage empty;
  EXPECT_EQ(Body(empty), "");
  EXPECT_EQ(empty.BuildMainTextPart().Join(),
            "Content-Type: text/plain;\r\n\tcharset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n");
}

TEST(BodyTree, TurnsACalendarFileIntoTheMethodItNames) {
  CSmtpMessage message;
  message.AddAttachmentData("Invite.ICS", kCalendar);
  const std::string body = Body(message);
  EXPECT_TRUE(
      body.starts_with("Content-Type: text/calendar; charset=utf-8; method=PUBLISH\r\n"
                       "Content-Transfer-Encoding: base64\r\n\r\n"))
      << body;
  EXPECT_EQ(body.find("Content-Disposition"), std::string::npos);

  CSmtpMessage noMethod;
  noMethod.AddAttachmentData("a.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
  noMethod.AddAttachmentData("b.txt", "x");
  const std::string both = Body(noMethod);
  EXPECT_NE(both.find("Content-Type: text/calendar; charset=utf-8; method=REQUEST\r\n"), std::string::npos);
  EXPECT_EQ(noMethod.BodyText, " ");

  CSmtpMessage off;
  off.AutoCalendar = 0;
  off.AddAttachmentData("a.ics", kCalendar);
  EXPECT_TRUE(Body(off).starts_with("Content-Type: text/calendar;\r\n\tname=\"a.ics\""));
}

TEST(BodyTree, DecidesWhichInlinePartsAreRelated) {
  CSmtpMessage message;
  message.BodyText = "<img src=\"cid:id1\"><p style='background: url(CID:id2)'>cid:id3 id4 cid:";
  const auto referenced = ReferencedContentIds(message.BodyText);
  for (const std::string_view id : {"id1", "id2", "id3"}) {
    EXPECT_TRUE(message.IsRelatedPart("x.dat", id, referenced)) << id;
  }
  EXPECT_FALSE(message.IsRelatedPart("x.dat", "id4", referenced));
  EXPECT_TRUE(message.IsRelatedPart("x.JPG", "other", referenced));
  EXPECT_TRUE(message.IsRelatedPart("x.gif", "other", referenced));
  EXPECT_FALSE(message.IsRelatedPart("x.pdf", "other", referenced));
  EXPECT_FALSE(message.IsRelatedPart("x.png", "", referenced));
}

}  // namespace
