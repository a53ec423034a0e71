// The part tree of a built message: where its children begin and end, which part carries the body, and what comes
// out again when a part is written back.
#include <gtest/gtest.h>

#include "message/mime_part.h"

namespace {

const std::string kMixed =
    "From: ann@example.com\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=\"inner\"\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Hi\r\n"
    "--inner\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>Hi</p>\r\n"
    "--inner--\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
    "Content-Disposition: attachment; filename=\"b.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAEC\r\n"
    "--outer--\r\n";

std::string Nested(int levels) {
  std::string text = "Content-Type: text/plain\r\n\r\nleaf\r\n";
  for (int level = levels; level > 0; --level) {
    // No boundary may begin another, or its delimiter would be found inside the other's.
    const std::string boundary = "=_" + std::to_string(100 + level) + "_=";
    text = "Content-Type: multipart/mixed; boundary=" + boundary + "\r\n\r\n--" + boundary + "\r\n" + text + "\r\n--"
           + boundary + "--\r\n";
  }
  return text;
}

}  // namespace

TEST(MimePart, AMixedMessageSplitsIntoItsBodyAndAttachment) {
  const auto top = CMimePart::Create(kMixed);
  ASSERT_EQ(top->Children().size(), 2u);
  const CMimePart* body = CMimePart::FindAlternative(*top);
  ASSERT_EQ(body, top->Children()[0].get());
  EXPECT_EQ(body->Children().size(), 2u);
  EXPECT_EQ(body->Children()[0]->Body(), "Hi");
  const CMimePart& attachment = *top->Children()[1];
  EXPECT_TRUE(attachment.IsAttachment());
  EXPECT_EQ(attachment.FileName(), "a.bin");  // the first of name and filename in the block
  std::string bytes;
  ASSERT_TRUE(attachment.DecodeBody(bytes));
  EXPECT_EQ(bytes, std::string("\0\1\2", 3));
  EXPECT_FALSE(top->DecodeBody(bytes));
}

TEST(MimePart, WritingAPartBackFramesEachChildWithItsDelimiters) {
  const auto top = CMimePart::Create(kMixed);
  std::string out;
  top->Children()[0]->Serialize(out);
  EXPECT_EQ(out,
            "Content-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
            "--inner\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHi\r\n"
            "--inner\r\nContent-Type: text/html\r\n\r\n<p>Hi</p>\r\n--inner--\r\n");
  EXPECT_LE(out.size(), top->Children()[0]->GetSerializedSize() + 128);
}

TEST(MimePart, InlineFollowsTheContentIdUnlessTheDispositionIsAttachment) {
  const struct {
    const char* headers;
    bool isInline;
    bool attachment;
  } cases[] = {
      {"Content-Id: <pic@x>\r\n", true, true},
      {"Content-Id: <pic@x>\r\nContent-Disposition: attachment\r\n", false, true},
      {"Content-Disposition: ATTACHMENT; filename=x\r\n", false, true},
      {"Content-Disposition: inline\r\n", false, false},
  };
  for (const auto& c : cases) {
    const auto part = CMimePart::Create(std::string(c.headers) + "\r\nbody");
    EXPECT_EQ(part->Inline(), c.isInline) << c.headers;
    EXPECT_EQ(part->IsAttachment(), c.attachment) << c.headers;
  }
}

TEST(MimePart, WidthAndDepthAreCapped) {
  std::string wide = "Content-Type: multipart/mixed; boundary=w\r\n\r\n";
  for (int i = 1; i <= 300; ++i)
    wide += "--w\r\nContent-Type: text/plain\r\n\r\npart " + std::to_string(i) + "\r\n";
  wide += "--w--\r\n";
  const auto top = CMimePart::Create(wide);
  ASSERT_EQ(top->Children().size(), 256u);
  EXPECT_EQ(top->Children()[254]->Body(), "part 255");
  EXPECT_TRUE(top->Children()[255]->Body().starts_with("part 256\r\n--w\r\n"));
  EXPECT_TRUE(top->Children()[255]->Children().empty());

  const auto deep = CMimePart::Create(Nested(12));
  const CMimePart* part = deep.get();
  while (!part->Children().empty())
    part = part->Children()[0].get();
  EXPECT_EQ(part->Depth(), 11u);
  EXPECT_FALSE(part->Boundary().empty());  // a multipart part that is kept whole
  EXPECT_NE(part->Body().find("--=_112_="), std::string_view::npos);
}

// A part without header lines keeps its text as its body.
TEST(MimePart, DelimitersMustMatchAndMayBeMissingAtTheEnd) {
  const auto unclosed =
      CMimePart::Create("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\n");
  ASSERT_EQ(unclosed->Children().size(), 2u);
  EXPECT_EQ(unclosed->Children()[1]->Body(), "two\r\n");
  const auto otherCase =
      CMimePart::Create("Content-Type: multipart/mixed; boundary=b\r\n\r\n--B\r\n\r\none\r\n--B--\r\n");
  EXPECT_TRUE(otherCase->Children().empty());
  EXPECT_EQ(CMimePart::FindAlternative(*otherCase), otherCase.get());

  // Only at the start of a line, and found once in a text of near matches whatever the boundary's length; a
  // boundary in RFC 2231 sections is read whole.
  const std::string boundary(3000, 'q');
  const std::string nearMatches = std::string(2000, '-') + "--" + boundary.substr(1) + " --" + boundary + "\r\n";
  const auto split = CMimePart::Create("Content-Type: multipart/mixed; boundary*0=" + boundary.substr(0, 1000)
                                       + "; boundary*1=" + boundary.substr(1000) + "\r\n\r\n--" + boundary + "\r\n\r\n"
                                       + nearMatches + "--" + boundary + "\r\n\r\ntwo\r\n--" + boundary + "--\r\n");
  ASSERT_EQ(split->Children().size(), 2u);
  EXPECT_EQ(split->Children()[0]->Body(), nearMatches.substr(0, nearMatches.size() - 2));
}
