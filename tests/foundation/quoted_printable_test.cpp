#include "foundation/quoted_printable.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>

#include "foundation/text.h"

using namespace std::literals;

namespace {

std::string Letters(size_t count) { return std::string(count, 'x'); }

}  // namespace

TEST(QuotedPrintable, EscapesAndBreaksLines) {
  const std::string longLine = Letters(100);
  const std::string longLineEncoded = Letters(75) + "=\r\n" + Letters(25) + "\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a=b\t\x7F\xE9\0"s, "a=3Db\t=7F=E9=00\r\n"},
      // A blank or TAB at the end of a line is escaped in the last lines of a text too.
      {"x \r\ny\n", "x=20\r\ny\n"},
      {"a\t", "a=09\r\n"},
      {"a \r\nb\t\r\n", "a=20\r\nb=09\r\n"},
      {Letters(74) + " ", Letters(74) + "=\r\n=20\r\n"},
      {"a\rb", "a=0Db\r\n"},
      {".a.\r\n.b", "=2Ea=2E\r\n=2Eb\r\n"},
      {longLine, longLineEncoded},
      {"ab cd " + Letters(72), "ab cd =\r\n" + Letters(72) + "\r\n"},
      {Letters(73) + "\xE9y", Letters(73) + "=\r\n=E9y\r\n"},
      {Letters(75) + "..", Letters(75) + "=\r\n=2E.\r\n"},
      {"\r\n" + Letters(73) + " \r\n" + longLine, "\r\n" + Letters(73) + "=20\r\n" + longLineEncoded},
      {Letters(74) + "\t\r\n" + longLine, Letters(74) + "=\r\n=09\r\n" + longLineEncoded},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(QuotedPrintableEncode(bytes), text);
  }
}

TEST(QuotedPrintable, Decodes) {
  constexpr std::pair<std::string_view, std::string_view> kCases[] = {
      // RFC 2045, section 6.7.
      {"Now's the time =\r\nfor all folk to come=\r\n to the aid", "Now's the time for all folk to come to the aid"},
      {"a=3Db=e9=00", "a=b\xE9\0"sv},
      {"ab=\ncd", "abcd"},
      {"ab= \t\r\ncd", "abcd"},
      {"ab=\r\n\ncd", "ab\ncd"},
      {"wait=\r\n...and see", "wait...and see"},
      {"?id=xy&a==41", "?id=xy&a=A"},
      {"ab=", "ab"},
      {"ab=4", "ab"},
  };
  for (const auto& [text, bytes] : kCases) {
    EXPECT_EQ(QuotedPrintableDecode(text), bytes) << text;
  }
}

TEST(QuotedPrintable, CarriesAnyBytesInShortLines) {
  constexpr std::string_view kAwkward[] = {"\r\n", "\r", "\n", " ", "\t", ".", "..", "=", "\xFF", "\0"sv};
  std::mt19937 random(2045);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    for (int piece = 0; piece < 12; ++piece) {
      if (random() % 3 == 0) bytes += Letters(random() % 80);
      bytes += kAwkward[random() % std::size(kAwkward)];
    }
    const std::string text = QuotedPrintableEncode(bytes);
    ASSERT_EQ(QuotedPrintableDecode(text), bytes.ends_with('\n') ? bytes : bytes + "\r\n");
    for (const std::string_view line : Split(text, '\n')) {
      ASSERT_LE(Trimmed(line, "\r").size(), 76u) << text;
      ASSERT_FALSE(line.starts_with('.')) << text;
    }
    // From a text whose lines end in CRLF, it is whole CRLF lines of 7-bit text: a message body's DATA stream takes
    // it as it stands.
    const std::string fromCrlf = QuotedPrintableEncode(NormalizeCrlf(bytes));
    ASSERT_EQ(FindBareBreak(fromCrlf, true), std::string::npos) << fromCrlf;
    ASSERT_TRUE(IsAscii(fromCrlf) && fromCrlf.ends_with("\r\n")) << fromCrlf;
  }
}
