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
  };
  for (const auto& [text, name, address] : kCases) {
    EXPECT_THAT(ParseAddress(text), FieldsAre(name, address));
  }
}

TEST(ParseAddress, DecodesTheNameOnlyWhenAsked) {
  constexpr std::string_view kText = "=?iso-8859-1?Q?Andr=E9?= <a@x>";
  EXPECT_EQ(ParseAddress(kText).name, "=?iso-8859-1?Q?Andr=E9?=");
  EXPECT_EQ(ParseAddress(kText, CP_ACP).name, "André");
}

TEST(SplitAddressList, SplitsOutsideQuotesAndDropsEmptyItems) {
  EXPECT_THAT(SplitAddressList("\"Doe, John;\" <a@x>;\r\n b@y,, \"\" <>, c@z"),
              ElementsAre("\"Doe, John;\" <a@x>", "b@y", "c@z"));
}
