/*
 * Checks three readers of address text against tables of input and expected parts. ParseAddress
 * takes one item, SplitAddressList cuts a list into items as they were written, and
 * ParseAddressList turns a list into mailboxes. For a missing name ParseAddress repeats the
 * address, while ParseAddressList leaves the name empty.
 */
#include "foundation/address.h"

#include <gmock/gmock.h>

using testing::ElementsAre;
using testing::FieldsAre;

TEST(ParseAddress, SeparatesNameAndAddress) {
  constexpr struct {
    std::string_view text, name, address;
  } kCases[] = {
      {R"("Doe, John" <jd@x>)", "Doe, John", "jd@x"},
      {"jd@x", "jd@x", "jd@x"},
      {R"("" < jd@x >)", "jd@x", "jd@x"},
      {"'a <b> c' <jd@x>", "a <b> c", "jd@x"},
      {R"("John "J" Doe" <jd@x>)", R"("John "J" Doe")", "jd@x"},
      {"", "", ""},
      // The quotes of a quoted local part belong to the address; those around a whole address do not.
      {R"("ann smith"@example.com)", R"("ann smith"@example.com)", R"("ann smith"@example.com)"},
      {R"(Ann <"ann smith"@example.com>)", "Ann", R"("ann smith"@example.com)"},
      {R"(<"a\"b"@x>)", R"("a\"b"@x)", R"("a\"b"@x)"},
      {R"("jd@x")", "jd@x", "jd@x"},
  };
  for (const auto& [text, name, address] : kCases) {
    // FieldsAre matches by position, so the result must have exactly two fields, the name first.
    EXPECT_THAT(ParseAddress(text), FieldsAre(name, address));
  }
}

TEST(ParseAddress, DecodesTheNameOnlyWhenAsked) {
  constexpr std::string_view kText = "=?iso-8859-1?Q?Andr=E9?= <a@x>";
  EXPECT_EQ(ParseAddress(kText).name, "=?iso-8859-1?Q?Andr=E9?=");
  EXPECT_EQ(ParseAddress(kText, CP_ACP).name, "André");
}

TEST(SplitAddressList, SplitsOutsideQuotesAndDropsEmptyItems) {
  // The semicolon inside the quotes does not split. An item of empty quotes and brackets counts as
  // empty, like the nothing between two commas.
  EXPECT_THAT(SplitAddressList("\"Doe, John;\" <a@x>;\r\n b@y,, \"\" <>, c@z"),
              ElementsAre("\"Doe, John;\" <a@x>", "b@y", "c@z"));
}

TEST(ParseAddressList, ReadsTheListAsRfc5322WritesIt) {
  const struct {
    std::string_view list;
    std::vector<std::pair<std::string, std::string>> mailboxes;
  } cases[] = {
      {"undisclosed-recipients:;", {}},
      {"a@b.example (Alice (the) A)", {{"Alice (the) A", "a@b.example"}}},
      {"\"Doe; John\" <jd@x.example>; b@y.example", {{"Doe; John", "jd@x.example"}, {"", "b@y.example"}}},
      {"John   Q.  Public <j@x.example>", {{"John Q. Public", "j@x.example"}}},
      {"\"john doe\"@x.example", {{"", "\"john doe\"@x.example"}}},
      {"g: a@x.example;, h: ;, c@x.example", {{"", "a@x.example"}, {"", "c@x.example"}}},
      {"<@a.example,@b.example:r@x.example>", {{"", "r@x.example"}}},
      {"Just A Name, ,", {}},
      {"postmaster", {{"", "postmaster"}}},
      {"\"unclosed <u@x.example>", {}},
      {"Ann <ann@x.example", {{"Ann", "ann@x.example"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const Mailbox& mailbox : ParseAddressList(c.list))
      found.emplace_back(mailbox.name, mailbox.address);
    EXPECT_EQ(found, c.mailboxes) << c.list;
  }
}
