#include "foundation/guid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

TEST(Guid, IsNewEachTimeAndKeepsLeadingZeros) {
  const std::regex pattern("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string guid = NewGuidString();
    ASSERT_TRUE(std::regex_match(guid, pattern)) << guid;
    ASSERT_TRUE(seen.insert(guid).second) << guid;
  }
}

}  // namespace
