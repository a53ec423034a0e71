#include "foundation/html_scan.h"

#include <gmock/gmock.h>

#include <vector>

namespace {

using testing::ElementsAre;
using testing::FieldsAre;
using testing::Optional;

TEST(HtmlScan, FindsATagByItsWholeName) {
  EXPECT_THAT(FindHtmlTag("<html><bodyx><body class=a>", "body"), Optional(FieldsAre("<body class=a>", 13, 27)));
  EXPECT_THAT(FindHtmlTag("<<BODY>", "body"), Optional(FieldsAre("<BODY>", 1, 7)));
  EXPECT_THAT(FindHtmlTag("<body/x><body/>", "body"), Optional(FieldsAre("<body/>", 8, 15)));
  for (const char* html : {"", "<", "<body", "<body/", "<body class=a", "</body>"}) {
    EXPECT_FALSE(FindHtmlTag(html, "body")) << html;
  }
}

std::vector<std::string_view> Tokens(std::string_view html) {
  std::vector<std::string_view> tokens;
  for (auto token = NextHtmlToken(html); token; token = NextHtmlToken(html, token->end)) {
    tokens.push_back(token->text);
  }
  return tokens;
}

TEST(HtmlScan, WalksTagsAndText) {
  EXPECT_THAT(Tokens("\r\n<p a=b> one two <br>\tend"), ElementsAre("<p a=b>", "one two ", "<br>", "end"));
  EXPECT_THAT(Tokens("text<unclosed"), ElementsAre("text"));
  EXPECT_THAT(Tokens(" \r\n"), ElementsAre());
}

}  // namespace
