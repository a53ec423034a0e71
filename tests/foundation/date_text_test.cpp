#include "foundation/date_text.h"

#include <gtest/gtest.h>

#include <regex>
#include <utility>

TEST(FormatRfc822Date, WritesTheZoneAsAnOffsetFromUtc) {
  constexpr SYSTEMTIME kTime = {2026, 12, 6, 5, 14, 5, 9, 0};
  constexpr std::pair<LONG, const char*> kZones[] = {{0, "+0000"}, {-330, "+0530"}, {300, "-0500"}, {210, "-0330"}};
  for (const auto& [bias, offset] : kZones) {
    EXPECT_EQ(FormatRfc822Date(kTime, bias), std::string("Sat, 5 Dec 2026 14:05:09 ") + offset);
  }
}

TEST(FormatRfc822Date, WritesTheCurrentTime) {
  const std::string now = FormatRfc822Date();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\w{3}, \d\d? \w{3} 2\d{3} \d\d:\d\d:\d\d [+-]\d{4})"))) << now;
}
