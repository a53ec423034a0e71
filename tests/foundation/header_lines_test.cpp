#include "foundation/header_lines.h"

#include <gmock/gmock.h>

#include <utility>

using testing::ElementsAre;
using testing::FieldsAre;
using testing::Optional;

TEST(HeaderLines, FindsAFieldByName) {
  constexpr std::string_view kMessage = "X-To: 1\r\nTo : 2\r\nTO: a\r\n to: b \r\nto:\r\n\r\nTo: body";
  EXPECT_THAT(GetHeaderValue(kMessage, "To"), Optional(FieldsAre("TO", "a\r\n to: b", 17, 33)));
  EXPECT_THAT(GetHeaderValue(kMessage, "To", 1), Optional(FieldsAre("to", "", 33, 38)));
  EXPECT_FALSE(GetHeaderValue(kMessage, "To", 2));
  EXPECT_FALSE(GetHeaderValue(": a", ""));
  EXPECT_EQ(GetHeaderValueOrEmpty("A: 1\nB: 2", "b"), "2");
  EXPECT_EQ(GetHeaderValueOrEmpty("A: 1\n\nB: 2", "b"), "");
}

TEST(HeaderLines, ListsEveryFieldOfTheBlock) {
  constexpr std::string_view kMessage = "A : 1\n\t2\nno colon\nB: 3\n\nC: body";
  EXPECT_THAT(GetHeaderFields(kMessage), ElementsAre(FieldsAre("A", "1\n\t2", 0, 9), FieldsAre("B", "3", 18, 23)));
  EXPECT_THAT(GetHeaderAt(kMessage, 1), Optional(FieldsAre("B", "3", 18, 23)));
  EXPECT_FALSE(GetHeaderAt(kMessage, 2));
}

TEST(HeaderLines, ReadsParameters) {
  constexpr std::pair<std::string_view, std::optional<std::string_view>> kCases[] = {
      {"a/b; name=\"x; y.txt\"; size=3", "x; y.txt"},
      {"a/b;; flag;\r\n\tNAME = x.txt ; size=3", "x.txt"},
      {"a/b; name=", ""},
      {"a/b; name=\"open", "open"},
      {"a/b; title=\"x; name=wrong\"; name=right", "right"},
      {"a/b; title=\"open; name=x", "x"},
      {"a/b; filename=x; names=y", std::nullopt},
      {"name=x", std::nullopt},
  };
  for (const auto& [value, name] : kCases) {
    EXPECT_EQ(GetHeaderParameter(value, "name"), name) << value;
  }
  EXPECT_EQ(GetHeaderMainValue(" multipart/mixed ; boundary=x"), "multipart/mixed");
}

TEST(HeaderLines, InsertsAtTheEndOfTheBlock) {
  constexpr std::pair<std::string_view, std::string_view> kCases[] = {
      {"From: a\r\n\r\nbody\r\n\r\n", "From: a\r\nX-A: 1\r\n\r\nbody\r\n\r\n"},
      {"From: a", "From: a\r\nX-A: 1\r\n"},
      {"From: a\r\n", "From: a\r\nX-A: 1\r\n"},
      {"", "X-A: 1\r\n"},
  };
  for (const auto& [before, after] : kCases) {
    std::string headers(before);
    InsertHeaderLine(headers, "X-A", "1\r\n");
    EXPECT_EQ(headers, after);
  }
}

TEST(HeaderLines, RemovesFieldsAndLeavesTheBody) {
  constexpr struct {
    std::string_view before;
    Occurrences which;
    std::string_view after;
  } kCases[] = {
      {"Bcc: a\r\n b\r\nbcc: c\r\nX-Bcc: d\r\nBCC: e", Occurrences::All, "X-Bcc: d\r\n"},
      {"To: a\r\nBcc: b\r\nBcc: c\r\n", Occurrences::First, "To: a\r\nBcc: c\r\n"},
      {"To: a\r\nBcc: b\r\n\r\nBcc: body", Occurrences::All, "To: a\r\n\r\nBcc: body"},
      {"To: a\nBcc: b\n\nBcc: body", Occurrences::All, "To: a\n\nBcc: body"},
  };
  for (const auto& [before, which, after] : kCases) {
    std::string headers(before);
    RemoveHeader(headers, "Bcc", which);
    EXPECT_EQ(headers, after);
  }
}

TEST(GetMimeParameter, ReadsEveryFormOfRfc2231) {
  const struct {
    std::string_view value;
    std::string_view name;
    std::optional<std::string> expected;
  } cases[] = {
      {"text/plain; charset=\"utf-8\"", "charset", "utf-8"},
      {"attachment; filename*=iso-8859-1'de'Gr%FC%DFe.txt", "filename",
       "Gr\xC3\xBC\xC3\x9F"
       "e.txt"},
      {"attachment; filename*=UTF-8''%E6%97%A5.pdf; filename=\"plain.pdf\"", "filename", "\xE6\x97\xA5.pdf"},
      {"attachment; filename*0*=utf-8''a%C3%BC; filename*1=\" b\"; filename*2*=%41", "filename", "a\xC3\xBC bA"},
      {"multipart/mixed; boundary*1=cd; boundary*0=\"ab\"", "boundary", "abcd"},
      // A gap ends the value; "*01" is no section.
      {"x; name*0=a; name*2=c; name*01=z", "name", "a"},
      {"x; name=\"=?utf-8?q?a?=\"", "name", "=?utf-8?q?a?="},
      {"x; name*=x-unknown''%41%FF", "name", "A\xFF"},
      {"x; other*=utf-8''a", "name", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetMimeParameter(c.value, c.name), c.expected) << c.value;
  }
}
