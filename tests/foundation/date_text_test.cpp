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

// The current date is the system's clock less the zone's bias, which is asked once a minute: it must read as the
// system's own local time does, zone and all.
TEST(FormatRfc822Date, ReadsAsTheSystemsLocalTime) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string before = FormatRfc822Date();
    SYSTEMTIME local;
    GetLocalTime(&local);
    const std::string system = FormatRfc822Date(local, CurrentZoneBias());
    const std::string after = FormatRfc822Date();
    if (before == after) {  // no second ended in between
      EXPECT_EQ(before, system);
      return;
    }
  }
  ADD_FAILURE() << "the clock kept moving on";
}
