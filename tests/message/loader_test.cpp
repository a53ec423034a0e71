#include <gtest/gtest.h>

#include <functional>

#include "message/html_references.h"
#include "message/loader.h"

namespace {

// The shape of a tree: a leaf is its Content-Type's main value, a multipart entity its children in brackets.
std::string Shape(const MimeTreeNode& node, std::string_view buffer) {
  if (node.children.empty()) {
    const std::string type = GetLastHeaderValue(node.header, "Content-Type").value_or("-");
    return std::string(type.substr(0, type.find(';')));
  }
  std::string out = "[";
  for (const MimeTreeNode& child : node.children) {
    if (out.size() > 1) out += ' ';
    out += Shape(child, buffer);
  }
  return out + "]";
}

MimeTreeNode Parse(std::string_view text) { return ParseMimeTree(text, 0, static_cast<uint32_t>(text.size())); }

std::string Nested(int levels) {
  std::string text = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  for (int level = 1; level <= levels; ++level) {
    text += "--b" + std::to_string(level - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(level)
            + "\r\n\r\n";
  }
  text += "--b" + std::to_string(levels) + "\r\nContent-Type: text/plain\r\n\r\ninnermost\r\n";
  for (int level = levels; level >= 0; --level)
    text += "--b" + std::to_string(level) + "--\r\n";
  return text;
}

TEST(MimeTree, TakesMessagesApartIntoSpans) {
  const std::string longBoundary(2000, 'x');
  const struct {
    std::string text;
    std::string shape;
  } cases[] = {
      {"Subject: no type\r\n\r\nbody", "[-]"},
      {"Content-Type: text/html\r\n\r\n<p>x</p>", "[text/html]"},
      {"Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\npreamble\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
       "t\r\n--b\r\nContent-Type: text/html\r\n\r\nh\r\n--b--\r\nepilogue",
       "[text/plain text/html]"},
      // The boundary never occurs.
      {"Content-Type: multipart/mixed; boundary=zz\r\n\r\n--b\r\n\r\nx", "[text/plain]"},
      // The last part lacks its closing delimiter, and a delimiter followed by a letter is no delimiter line.
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: image/png\r\n\r\n--bx\r\nmore",
       "[image/png]"},
      // An unclosed multipart part at the end is read on its own; without delimiters it is plain text.
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nt\r\n--b\r\n"
       "Content-Type: multipart/related; boundary=c\r\n\r\nno delimiter of its own",
       "[text/plain [text/plain]]"},
      // A boundary is matched whole, however long, and only where it is whole.
      {"Content-Type: multipart/mixed; boundary=" + longBoundary + "\r\n\r\n--" + longBoundary.substr(0, 1022)
           + "\r\nContent-Type: text/plain\r\n\r\nt\r\n--" + longBoundary.substr(0, 1022) + "--",
       "[text/plain]"},
      {"Content-Type: multipart/mixed; boundary=" + longBoundary + "\r\n\r\n--" + longBoundary
           + "\r\nContent-Type: image/png\r\n\r\nt\r\n--" + longBoundary + "--",
       "[image/png]"},
      // Without a usable boundary nothing is split: "--" alone would match every signature line.
      {"Content-Type: multipart/mixed\r\n\r\n--\r\nsignature", "[text/plain]"},
      {"Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n--\r\nsignature", "[text/plain]"},
      // RFC 2231 forms of the boundary.
      {"Content-Type: multipart/mixed; boundary*=us-ascii'en'a%62\r\n\r\n--ab\r\nContent-Type: image/png\r\n\r\nx\r\n"
       "--ab--",
       "[image/png]"},
      {"Content-Type: multipart/mixed; boundary*0=\"a\"; boundary*1=b\r\n\r\n--ab\r\nContent-Type: image/png\r\n\r\n"
       "x\r\n--ab--",
       "[image/png]"},
      // A delimiter counts only at the start of a line and with nothing but blanks after it; a boundary that begins
      // with the outer one is not the outer one's.
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: image/png\r\n\r\nx --b\r\n--b-x\r\n"
       "--b--tail\r\n--b \t\r\nContent-Type: image/gif\r\n\r\ny\r\n--b--",
       "[image/png image/gif]"},
      // An empty multipart part ends at its parent's next delimiter, so its siblings stay parts of their own.
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: multipart/alternative; boundary=c\r\n"
       "\r\n\r\n--b\r\nContent-Type: image/png\r\n\r\nx\r\n--b--",
       "[[text/plain] image/png]"},
      {Nested(2), "[[[text/plain]]]"},
      {"", "[-]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Shape(Parse(c.text), c.text), c.shape) << c.text;
  }
}

TEST(MimeTree, SplitsNoDeeperThanTenLevels) {
  const std::string text = Nested(11);
  const MimeTreeNode root = Parse(text);
  const MimeTreeNode* node = &root;
  int depth = 0;
  while (!node->children.empty() && !node->children.front().children.empty()) {
    node = &node->children.front();
    ++depth;
  }
  EXPECT_EQ(depth, kMaxMimeNesting);
  ASSERT_EQ(node->children.size(), 1u);
  EXPECT_EQ(GetLastHeaderValue(node->children[0].header, "Content-Type"), "text/plain");
}

TEST(MimeTree, LeafSpansHoldTheirDelimiterLineAndEndBeforeTheNext) {
  const std::string text =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\none\r\n--b--\r\n";
  const MimeTreeNode root = Parse(text);
  ASSERT_EQ(root.children.size(), 1u);
  const MimeTreeNode& leaf = root.children[0];
  EXPECT_EQ(text.substr(leaf.offset, leaf.length), "--b\r\nContent-Type: text/plain\r\n\r\none\r\n");
  uint32_t end = 0;
  GetMimeTreeEnd(root, end);
  EXPECT_EQ(end, leaf.offset + leaf.length);
}

// Many parts, many nearMatches matches of the delimiter and deep nesting are read in one pass each; a scan that went
// back over the text for each of them would not finish in the test's time.
TEST(MimeTree, ReadsLargeAndHostileStructureInLinearTime) {
  std::string many = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (int i = 0; i < 50000; ++i)
    many += "--b\r\nContent-Type: image/png\r\n\r\nx\r\n";
  EXPECT_EQ(Parse(many).children.size(), 50000u);

  const std::string boundary = "a--" + std::string(1000, 'a');
  std::string nearMatches = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  for (int i = 0; i < 2000; ++i)
    nearMatches += "--" + boundary.substr(0, 900) + "--a--a--a--a--a--a";
  EXPECT_EQ(Shape(Parse(nearMatches), nearMatches), "[text/plain]");

  std::string headers = "Content-Type: text/plain\r\n";
  for (int i = 0; i < 100000; ++i)
    headers += "To: a" + std::to_string(i) + "@example.com\r\n";
  headers += "\r\nbody";
  MessageLoader loader;
  loader.SetText(headers);
  CSmtpMessage message;
  loader.LoadRecipientsFromHeader("To", message);
  EXPECT_EQ(message.To.size(), 100000u);
}

// Thousands of levels, each with a boundary of its own of 2 KB: a reader that looked for each level's delimiters
// over the whole text, or for a long boundary at every place, would take minutes over these 30 MB. The levels below
// the split ones are one text, kept whole.
TEST(MimeTree, ReadsDeepNestingWithLongBoundariesInLinearTime) {
  constexpr int kLevels = 5000;
  const auto boundary = [](int level) { return "b" + std::to_string(level) + std::string(2000, 'q'); };
  std::string text = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=\"" + boundary(0) + "\"\r\n\r\n";
  for (int level = 1; level <= kLevels; ++level) {
    text +=
        "--" + boundary(level - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"" + boundary(level) + "\"\r\n\r\n";
  }
  text += "--" + boundary(kLevels) + "\r\nContent-Type: text/plain\r\n\r\ninnermost\r\n";
  for (int level = kLevels; level >= 0; --level)
    text += "--" + boundary(level) + "--\r\n";

  const MimeTreeNode root = Parse(text);
  const MimeTreeNode* node = &root;
  int depth = 0;
  while (!node->children.empty() && !node->children.front().children.empty()) {
    node = &node->children.front();
    ++depth;
  }
  EXPECT_EQ(depth, kMaxMimeNesting);

  MessageLoader loader;
  loader.SetText(text);
  CSmtpMessage message;
  loader.ReadBodiesAndParts(message);
  ASSERT_TRUE(loader.textFound);
  EXPECT_NE(loader.textBody.find("innermost"), std::string::npos);
  EXPECT_NE(loader.textBody.find("--" + boundary(kLevels) + "--"), std::string::npos);
}

struct Found {
  std::string text;
  std::string html;
  size_t parts;
};

Found Bodies(const std::string& text) {
  MessageLoader loader;
  loader.SetText(text);
  CSmtpMessage message;
  loader.ReadBodiesAndParts(message);
  return {loader.textFound ? loader.textBody : "-", loader.htmlFound ? loader.htmlBody : "-", message.parts.size()};
}

TEST(BodyFinder, ChoosesTheBodiesAndLeavesTheRestAsParts) {
  const std::string alternative =
      "Content-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
      "plain\r\n--a\r\nContent-Type: text/html; charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: "
      "quoted-printable\r\n\r\n<p>caf=E9</p>=\r\n\r\n--a--\r\n";
  const struct {
    std::string text;
    Found found;
  } cases[] = {
      {"Subject: x\r\n\r\nonly text", {"only text", "-", 0}},
      {"Content-Type: text/html\r\n\r\n<b>x</b>", {"-", "<b>x</b>", 0}},
      {alternative, {"plain\r\n", "<p>caf\xC3\xA9</p>", 0}},
      // Inside a mixed message whose first part is the alternative, with a PDF beside it.
      {"Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\n" + alternative
           + "--m\r\nContent-Type: application/pdf; name=r.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n"
             "JVBERg==\r\n--m--\r\n",
       {"plain\r\n", "<p>caf\xC3\xA9</p>", 1}},
      // An attachment, by disposition or by name, is never a body.
      {"Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain\r\nContent-Disposition: "
       "attachment\r\n\r\nfile\r\n--m\r\nContent-Type: text/plain\r\n\r\nbody\r\n--m--",
       {"-", "-", 2}},
      // A picture without Content-ID is no attachment here, and ends the walk.
      {"Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\nt\r\n--m\r\n"
       "Content-Type: image/png\r\n\r\npng\r\n--m\r\nContent-Type: text/html\r\n\r\nh\r\n--m--",
       {"t\r\n", "-", 2}},
      // Text and a related html with its picture.
      {"Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\nt\r\n--m\r\n"
       "Content-Type: multipart/related; boundary=r\r\n\r\n--r\r\nContent-Type: text/html\r\n\r\n<img src=cid:p>\r\n"
       "--r\r\nContent-Type: image/gif\r\nContent-ID: <p>\r\n\r\nGIF\r\n--r--\r\n--m--",
       {"t\r\n", "<img src=cid:p>\r\n", 1}},
      // A base64 utf-8 body loses its byte-order mark; an unknown transfer encoding passes the bytes through.
      {"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n77u/aGVsbG8=",
       {"hello", "-", 0}},
      {"Content-Type: text/plain\r\nContent-Transfer-Encoding: x-what\r\n\r\n=41", {"=41", "-", 0}},
      {"Content-Type: text/plain\r\nContent-Transfer-Encoding: x-uue\r\n\r\nbegin 644 f\r\n#86)C\r\n`\r\nend\r\n",
       {"abc", "-", 0}},
      // Bare line feeds.
      {"Content-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/plain\n\nlf\n--a\n"
       "Content-Type: text/html\n\n<i>lf</i>\n--a--\n",
       {"lf\n", "<i>lf</i>\n", 0}},
  };
  for (const auto& c : cases) {
    const Found found = Bodies(c.text);
    EXPECT_EQ(found.text, c.found.text) << c.text;
    EXPECT_EQ(found.html, c.found.html) << c.text;
    EXPECT_EQ(found.parts, c.found.parts) << c.text;
  }
}

TEST(BodyFinder, KeepsLoadedPartsWithTheirIdsNamesAndLocations) {
  const std::string text =
      "From: a@example.com\r\nContent-Type: multipart/related; boundary=r\r\n\r\n--r\r\nContent-Type: text/html\r\n\r\n"
      "<img src=\"pics/x.gif\">\r\n--r\r\nContent-Type: image/gif\r\nContent-Location: http://h/pics/x.gif\r\n\r\nG\r\n"
      "--r\r\nContent-Type: image/png; name=\"=?utf-8?q?b=C3=A4r?=.png\"\r\nContent-ID: <id@h>\r\n\r\nP\r\n--r--\r\n";
  MessageLoader loader;
  loader.SetText(text);
  CSmtpMessage message;
  ASSERT_TRUE(loader.ReadBodiesAndParts(message));
  ASSERT_EQ(message.parts.size(), 2u);
  EXPECT_EQ(message.parts[0].location, "http://h/pics/x.gif");
  EXPECT_EQ(message.parts[0].fileName, "x.gif");
  EXPECT_EQ(message.parts[0].partText.str(),
            "Content-Type: image/gif;\r\n\tname=\"x.gif\";\r\nContent-Location: http://h/pics/x.gif\r\n\r\nG\r\n");
  EXPECT_EQ(message.parts[1].contentId, "id@h");
  EXPECT_EQ(message.parts[1].fileName, "b\xC3\xA4r.png");

  message.LinkInlineImages();
  EXPECT_FALSE(message.parts[0].contentId.empty());
  EXPECT_EQ(message.BodyText, "<img src=\"cid:" + message.parts[0].contentId + "\">\r\n");
  EXPECT_NE(message.parts[0].partText.str().find("Content-ID: <" + message.parts[0].contentId + ">\r\n\r\nG"),
            std::string::npos);
}

TEST(LinkInlineImages, TakesTheFirstPartOfTheSameLocationOrName) {
  CSmtpMessage message;
  message.parts.resize(4);
  message.parts[0].location = "http://h/x/Pic.gif";
  message.parts[1].fileName = "pic.gif";
  message.parts[2].fileName = "my photo.jpg";
  message.parts[2].contentId = "known";
  message.parts[3].location = "other.gif";
  message.BodyText =
      "<img src=\"X/pic.GIF\"><img src=\"elsewhere/pic.gif\"><img src=\"pic.gif\"><img src=My%20Photo.jpg>"
      "<img src=\"cid:x\"><img src=\"none.gif\"><img src=\"\"><img src=\"r/other.gif\">";
  message.LinkInlineImages();
  const std::string first = "cid:" + message.parts[0].contentId;
  const std::string second = "cid:" + message.parts[1].contentId;
  EXPECT_EQ(message.BodyText, "<img src=\"" + first + "\"><img src=\"" + second + "\"><img src=\"" + first
                                  + "\"><img src=\"cid:known\"><img src=\"cid:x\"><img src=\"none.gif\"><img src=\"\">"
                                    "<img src=\"r/other.gif\">");
  EXPECT_TRUE(message.parts[3].contentId.empty());
}

// Many parts and many references are matched through an index, and values that never end are searched once.
TEST(LinkInlineImages, MatchesManyReferencesAgainstManyParts) {
  CSmtpMessage message;
  message.hostName = "host";
  constexpr int kCount = 30000;
  for (int i = 0; i < kCount; ++i) {
    CAttachment part("Content-Type: image/gif\r\n\r\nG\r\n");
    part.location = "http://h/p" + std::to_string(i) + ".gif";
    message.parts.push_back(std::move(part));
  }
  for (int i = kCount - 1; i >= 0; --i)
    message.BodyText += "<img src=p" + std::to_string(i) + ".gif>";
  message.LinkInlineImages();
  EXPECT_EQ(message.BodyText.find("<img src=\"cid:" + message.parts[kCount - 1].contentId + "\">"), 0u);
  EXPECT_FALSE(message.parts[0].contentId.empty());

  std::string endless;
  for (int i = 0; i < 200000; ++i)
    endless += "<a\nsrc=x";
  EXPECT_TRUE(ScanHtmlReferences(endless, {}, [](std::string_view) { return std::string("y"); }) == endless);
}

TEST(BodyFinder, KeepsOnlyTheMimeLinesOfASinglePartMessage) {
  const std::string text =
      "From: old@example.com\r\nTo: old-to@example.com\r\nSubject: s\r\nContent-Type: application/pdf\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n";
  MessageLoader loader;
  loader.SetText(text);
  CSmtpMessage message;
  loader.ReadBodiesAndParts(message);
  ASSERT_EQ(message.parts.size(), 1u);
  EXPECT_EQ(message.parts[0].partText.str(),
            "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n");

  // A multipart message without any delimiter is one part of plain text.
  loader.SetText(
      "To: x@example.com\r\nContent-Type: multipart/mixed; boundary=b\r\nContent-Disposition: attachment"
      "\r\n\r\nno parts\r\n");
  message.parts.clear();
  loader.ReadBodiesAndParts(message);
  ASSERT_EQ(message.parts.size(), 1u);
  EXPECT_EQ(message.parts[0].partText.str(),
            "Content-Disposition: attachment\r\nContent-Type: text/plain\r\n\r\nno parts\r\n");
}

TEST(Recipients, ReadsGroupsCommentsQuotesAndRoutes) {
  MessageLoader loader;
  loader.SetText(
      "To: undisclosed-recipients:;\r\nCc: a@b.example (Alice A), team: m1@x.example, \"M, Two\" <m2@x.example>;,"
      " <@r1.example,@r2.example:r@x.example>\r\n\r\n");
  CSmtpMessage message;
  for (const char* name : {"To", "Cc"})
    loader.LoadRecipientsFromHeader(name, message);
  EXPECT_TRUE(message.To.empty());
  ASSERT_EQ(message.Cc.size(), 4u);
  const std::pair<std::string, std::string> expected[] = {
      {"Alice A", "a@b.example"}, {"", "m1@x.example"}, {"M, Two", "m2@x.example"}, {"", "r@x.example"}};
  for (size_t i = 0; i < message.Cc.size(); ++i) {
    EXPECT_EQ(message.Cc[i].name, expected[i].first) << i;
    EXPECT_EQ(message.Cc[i].address, expected[i].second) << i;
  }
  const NameAddress sender = SplitNameAddress("=?utf-8?q?J=C3=BCrgen?= (Chef) <j@x.example>, b@x.example", CP_UTF8);
  EXPECT_EQ(sender.name, "J\xC3\xBCrgen");
  EXPECT_EQ(sender.address, "j@x.example");
}

TEST(Recipients, ReadsEveryFieldOfTheKindWithNamesDecoded) {
  MessageLoader loader;
  loader.SetText(
      "To: a@example.com, \"Doe, John\" <jd@example.com>\r\nCc: =?utf-8?b?SsO8cmdlbg==?= <j@example.com>\r\n"
      "To: ;c@example.com,\r\n  \"\\\"Quoted\\\"\" <q@example.com>\r\nBcc: <b@example.com>\r\n\r\nTo: "
      "body@example.com\r\n");
  CSmtpMessage message;
  for (const char* name : {"To", "Cc", "Bcc"})
    loader.LoadRecipientsFromHeader(name, message);
  ASSERT_EQ(message.To.size(), 4u);
  EXPECT_EQ(message.To[0].address, "a@example.com");
  EXPECT_EQ(message.To[1].name, "Doe, John");
  EXPECT_EQ(message.To[1].address, "jd@example.com");
  EXPECT_EQ(message.To[2].address, "c@example.com");
  EXPECT_EQ(message.To[3].name, "\"Quoted\"");
  ASSERT_EQ(message.Cc.size(), 1u);
  EXPECT_EQ(message.Cc[0].name, "J\xC3\xBCrgen");
  ASSERT_EQ(message.Bcc.size(), 1u);
  EXPECT_EQ(message.Bcc[0].address, "b@example.com");
}

// The instant in UTC, read back from the local time that the parser gives.
std::string Utc(std::string_view date) {
  const std::optional<SYSTEMTIME> local = ParseRfc822Date(date);
  if (!local) return "-";
  SYSTEMTIME utc{};
  TzSpecificLocalTimeToSystemTime(nullptr, &*local, &utc);
  char text[32];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", utc.wYear, utc.wMonth, utc.wDay, utc.wHour, utc.wMinute,
           utc.wSecond);
  return text;
}

TEST(Dates, ReadsTheFormsMailUses) {
  const struct {
    const char* date;
    const char* utc;
  } cases[] = {
      {"Tue, 29 Dec 2026 14:05:09 +0100", "2026-12-29 13:05:09"},
      {"29 Dec 2026 14:05:09 -0530", "2026-12-29 19:35:09"},
      {"Tue 1 Feb 08 00:00:01 GMT", "2008-02-01 00:00:01"},
      {"Tue, 29 dec 2026 14:05:09 CDT", "2026-12-29 19:05:09"},
      {"Tue, 29 Dec 2026 14:05:09 CST", "2026-12-29 20:05:09"},
      {"from x; Tue, 29 Dec 2026 14:05:09", "2026-12-29 14:05:09"},
      {"Tue, 29 Dec 2026 14:05 +0100", "-"},
      {"Tue, 29 Foo 2026 14:05:09 +0100", "-"},
      {"Tue, 31 Feb 2026 14:05:09 +0100", "-"},
      {"Tue, 123 Dec 2026 14:05:09", "-"},
      // The obsolete forms: two- and three-digit years, and the named zones.
      {"Fri, 25 Sep 92 14:13:02 PDT", "1992-09-25 21:13:02"},
      {"Fri, 25 Sep 49 14:13:02 EST", "2049-09-25 19:13:02"},
      {"Fri, 25 Sep 050 14:13:02 UT", "1950-09-25 14:13:02"},
      {"Fri, 25 Sep 1999 14:13:02 MDT", "1999-09-25 20:13:02"},
      {"Fri, 25 Sep 1999 14:13:02 Z", "1999-09-25 14:13:02"},
      {"", "-"},
      {"1", "-"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Utc(c.date), c.utc) << c.date;
  EXPECT_EQ(Utc(std::string(200, ' ') + "29 Dec 2026 14:05:09"), "-");
}

TEST(SetMimeHeader, ReplacesTheLineInPlaceOrAddsIt) {
  CAttachment part("Content-Type: image/gif;\r\n\tname=\"a.gif\"\r\nContent-ID: <x>\r\n\r\nGIF\r\n\r\n");
  SetMimeHeader(part, "content-type", "image/png");
  EXPECT_EQ(part.partText.str(), "content-type: image/png\r\nContent-ID: <x>\r\n\r\nGIF\r\n\r\n");
  SetMimeHeader(part, "X-New", " v\r\nBcc: evil@example.com ");
  EXPECT_EQ(part.partText.str(),
            "content-type: image/png\r\nContent-ID: <x>\r\nX-New: v Bcc: evil@example.com\r\n\r\nGIF\r\n\r\n");
  SetMimeHeader(part, "X-New", "");
  EXPECT_NE(part.partText.str().find("X-New: v"), std::string::npos);

  // Bare line feeds: the body stays behind the header.
  CAttachment lf("Content-Type: image/gif\n\nGIF\n");
  SetMimeHeader(lf, "Content-ID", "<y>");
  EXPECT_EQ(lf.partText.str(), "Content-Type: image/gif\nContent-ID: <y>\r\n\nGIF\n");
}

TEST(MetaCharset, NamesUtf8InTheFirstMetaTagBeforeTheBody) {
  const struct {
    std::string html;
    std::string expected;
  } cases[] = {
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"},
      {"<META charset=\"Windows-1252\"><meta charset=\"x\">", "<META charset=\"utf-8\"><meta charset=\"x\">"},
      {"<body><meta charset=\"latin1\">", "<body><meta charset=\"latin1\">"},
      {"<meta charset=latin1>", "<meta charset=latin1>"},
  };
  for (auto c : cases) {
    SetMetaCharsetUtf8(c.html);
    EXPECT_EQ(c.html, c.expected);
  }
}

TEST(HtmlReferences, ResolvesAgainstTheFolderOfTheBase) {
  const struct {
    const char* base;
    const char* reference;
    const char* resolved;
  } cases[] = {
      {"C:\\mail\\", "a.png", "C:\\mail\\a.png"},
      {"C:\\mail\\page.html", "img/a.png", "C:\\mail\\img\\a.png"},
      {"http://h/news/page.html", "/top.png", "http://h/top.png"},
      {"http://h/news/", "img\\a.png", "http://h/news/img/a.png"},
      {"httpfolder\\x", "a.png", "httpfolder\\a.png"},
      {"\\", "a.png", "\\a.png"},
      {"C:\\mail\\", "D:\\x.png", "D:\\x.png"},
      {"C:\\mail\\", "\\\\server\\x.png", "\\\\server\\x.png"},
      {"C:\\mail\\", "cid:abc", "cid:abc"},
      {"", "../a.png", "..\\a.png"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveResourcePath(c.base, c.reference), c.resolved) << c.reference;
}

TEST(HtmlReferences, RewritesTheFirstSrcOrBackgroundOfEachTag) {
  const auto mark = [](std::string_view value) { return "<" + std::string(value) + ">"; };
  const struct {
    const char* html;
    const char* rewritten;
  } cases[] = {
      {"<img src=\"a.png\" alt=x>", "<img src=\"<a.png>\" alt=x>"},
      {"<img src=a.png alt=x>", "<img src=\"<a.png>\" alt=x>"},
      {"<img src=a.png><p>", "<img src=\"<a.png>\"><p>"},
      {"<td background = 'b.gif'>", "<td background = \"<'b.gif'>\">"},
      {"<img\tsrc=a.png>", "<img\tsrc=a.png>"},
      {"<img src=\"file:///C:/a.png\">", "<img src=\"<C:/a.png>\">"},
      {"<img src=a src=b>", "<img src=\"<a>\" src=b>"},
      {"<img src=\"open", "<img src=\"open"},
      {"<img src", "<img src"},
      {"text <", "text <"},
      {"<a><b src=\"x\"", "<a><b src=\"<x>\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScanHtmlReferences(c.html, {.cleanValues = true}, mark), c.rewritten) << c.html;
  }
  EXPECT_EQ(ScanHtmlReferences("<img src=\"https://h/a\"><img src=b>", {.skipWeb = true, .cleanValues = true}, mark),
            "<img src=\"https://h/a\"><img src=\"<b>\">");
  EXPECT_EQ(ScanHtmlReferences("<td background=a>", {.srcOnly = true}, mark), "<td background=a>");
}

TEST(HtmlImport, EmbedsDataUrisAndLeavesMalformedOnes) {
  CSmtpMessage message;
  message.hostName = "host";
  ASSERT_TRUE(message.ImportHtml(
      "<img src=\"data:image/png;base64,iVBORw0K\"><img src=data:text/x;base64,QUJD><img src=\"data:image/png,AAAA\">",
      "", {}));
  ASSERT_EQ(message.parts.size(), 2u);
  EXPECT_EQ(message.parts[0].fileName, "unnamed.png");
  EXPECT_EQ(message.parts[1].fileName, "unnamed.dat");
  EXPECT_EQ(message.parts[1].partText.str().substr(0, 25), "Content-Type: text/x;\r\n\tn");
  EXPECT_EQ(message.BodyText, "<img src=\"cid:" + message.parts[0].contentId + "\"><img src=\"cid:"
                                  + message.parts[1].contentId + "\"><img src=\"data:image/png,AAAA\">");
  EXPECT_EQ(message.BodyFormat, 1u);
}

}  // namespace
