#include "foundation/punycode.h"

#include <gtest/gtest.h>

namespace {

// RFC 3492, section 7.1: samples A, B, G, M, R and S, with ASCII letters in lowercase.
TEST(Punycode, MatchesTheSamplesOfTheStandard) {
  const std::pair<std::u32string, std::string> samples[] = {
      {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
       "egbpdaj6bu4bxfgehfvwxn"},
      {U"他们为什么不说中文", "ihqwcrb4cv8a8dqg056pqjye"},
      {U"なぜみんな日本語を話してくれないのか", "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
      {U"安室奈美恵-with-super-monkeys", "-with-super-monkeys-pc58ag80a8qai00g7n9n"},
      {U"そのスピードで", "d9juau41awczczp"},
      {U"-> $1.00 <-", "-> $1.00 <--"},
  };
  for (const auto& [codePoints, text] : samples) {
    EXPECT_EQ(PunycodeEncode(codePoints), text);
    EXPECT_EQ(PunycodeDecode(text), codePoints) << text;
  }
}

TEST(Punycode, RefusesMalformedAndOverflowingInput) {
  for (const char* text : {"invalid!", "bcher-kv", "-kva", "b\xFC-kva", "99999999999999999999999999a", "99999a"}) {
    EXPECT_EQ(PunycodeDecode(text), std::nullopt) << text;
  }
  EXPECT_EQ(PunycodeEncode(std::u32string(1, 0x110000)), std::nullopt);
  EXPECT_EQ(PunycodeEncode(std::u32string(4000, 'a') + U"\U0010FFFF"), std::nullopt);
}

}  // namespace
