#include "foundation/json.h"

#include <gmock/gmock.h>

#include <utility>

using testing::ElementsAre;
using testing::IsEmpty;

TEST(Json, FollowsAKeyPath) {
  constexpr std::string_view kJson =
      R"( {"a": {"B": "x", "c": [1, {"d": 2}]}, "s": "1,\"}\\", "k:": 0, "z": 3 , "z": 4, "open": "a, "y": 5} )";
  constexpr std::pair<std::string_view, std::string_view> kCases[] = {
      {"A : b", R"("x")"},
      {"a:c", R"([1, {"d": 2}])"},
      {"s", R"("1,\"}\\")"},
      {"z", "3"},
      {"a:c:d", ""},
      {"b", ""},
      {"a:", ""},
      {"a::b", ""},
      {"", ""},
      {"k", ""},
      {"y", ""},
  };
  for (const auto& [path, value] : kCases) {
    EXPECT_EQ(FindJsonValue(kJson, path), value) << path;
  }
}

TEST(Json, ReadsTypedValues) {
  constexpr std::string_view kJson =
      R"({"n": -42, "qn": "42", "t": TRUE, "qt": "true", "s": "\b\f\n\r\t\/\\n\u00e9", "q": "\"a\""})";
  EXPECT_EQ(JsonGetIntValue(kJson, "n"), -42);
  EXPECT_EQ(JsonGetIntValue(kJson, "qn"), 0);
  EXPECT_TRUE(JsonGetBoolValue(kJson, "t"));
  EXPECT_FALSE(JsonGetBoolValue(kJson, "qt"));
  EXPECT_EQ(JsonGetStringValue(kJson, "s"), "\b\f\n\r\t/\\n\\u00e9");
  EXPECT_EQ(JsonGetStringValue(kJson, "q"), "\"a\"");
  EXPECT_EQ(JsonGetStringValue(kJson, "missing"), "");
}

TEST(Json, SplitsAnArrayAtItsOwnCommas) {
  EXPECT_THAT(SplitJsonArray(R"( [1, "a,b",, {"c": [2, 3]}, [4, "]"] ] )"),
              ElementsAre("1", R"("a,b")", "", R"({"c": [2, 3]})", R"([4, "]"])"));
  EXPECT_THAT(SplitJsonArray("[ ]"), IsEmpty());
}

TEST(Json, PassesOverAnyDepthOfNesting) {
  const std::string json = R"({"deep": )" + std::string(500'000, '[') + std::string(500'000, ']') + R"(, "z": 1})";
  EXPECT_EQ(FindJsonValue(json, "z"), "1");
}

TEST(DecodeJwtPayload, NeedsAllThreeParts) {
  EXPECT_EQ(DecodeJwtPayload("x.eyJhIjoxfQ.y"), R"({"a":1})");
  EXPECT_EQ(DecodeJwtPayload("x.eyJhIjoxfQ"), "");
  EXPECT_EQ(DecodeJwtPayload(""), "");
}
