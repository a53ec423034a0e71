/*
 * Encodes and decodes in the standard and URL alphabets, with and without line breaks. Where text
 * is tidy, the decoder must undo the encoder; untidy text is only decoded.
 */
#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <utility>

using namespace std::literals;

TEST(Base64, MatchesTheVectorsOfRfc4648) {
  constexpr std::pair<std::string_view, std::string_view> kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\x14\xFB\x9C\x03\xD9\x7E", "FPucA9l+"},
      {"\0\xFF\xFF"sv, "AP//"},
  };
  for (const auto& [bytes, text] : kCases) {
    EXPECT_EQ(Base64Encode(bytes), text);
    EXPECT_EQ(Base64Decode(text), bytes);
  }
}

TEST(Base64, EndsEveryFullLineWithTheSeparator) {
  for (const size_t lineLength : {10, 11, 13, 76}) {
    // Lengths from 0 to 259 bytes cover each remainder of a division by 3, and so each amount of
    // padding.
    for (std::string bytes; bytes.size() < 260; bytes += static_cast<char>(bytes.size() * 37)) {
      std::string expected = "before:";
      size_t column = 0;
      for (const char character : Base64Encode(bytes)) {
        expected += character;
        // A separator also follows a last line that is exactly full. The count starts after
        // "before:", so text already present takes no room in the first line.
        if (++column % lineLength == 0) expected += "\r\n";
      }
      std::string text = "before:";
      AppendBase64(text, bytes, {lineLength, "\r\n"});
      ASSERT_EQ(text, expected);
      ASSERT_EQ(Base64Decode(text.substr("before:"sv.size())), bytes);
    }
  }
}

// Nine bytes give 12 characters, which a limit of 9 leaves on one line.
TEST(Base64, DoesNotWrapVeryShortLines) { EXPECT_EQ(Base64Encode("foobarfoo", {9, "\r\n"}), "Zm9vYmFyZm9v"); }

TEST(Base64, DecodesUntidyText) {
  // Foreign characters are skipped. Without padding, three leftover characters still give two
  // bytes, but two give none. Padding before the end counts as zero bits, so the first "YQ==" of
  // two gives three bytes.
  constexpr std::pair<std::string_view, std::string_view> kCases[] = {
      {"YW Jj\r\n", "abc"}, {"Y\xFFW\0J-j"sv, "abc"}, {"YWI", "ab"},    {"YWJjZ", "abc"},         {"YQ", ""},
      {"====", ""},         {"YWJj=", "abc"},         {"YWI===", "ab"}, {"YQ==YQ==", "a\0\0a"sv},
  };
  for (const auto& [text, bytes] : kCases) {
    EXPECT_EQ(Base64Decode(text), bytes) << text;
  }
}

TEST(Base64Url, UsesItsOwnAlphabetAndNoPadding) {
  constexpr std::pair<std::string_view, std::string_view> kCases[] = {
      {"", ""}, {"a", "YQ"}, {"a\0"sv, "YQA"}, {"\xFB\xFF\xBF", "-_-_"}};
  for (const auto& [bytes, text] : kCases) {
    EXPECT_EQ(Base64UrlEncode(bytes), text);
    EXPECT_EQ(Base64UrlDecode(text), bytes);
  }
  EXPECT_EQ(Base64UrlDecode("YWJj\r\n"), "abc");
}
