#include "foundation/text.h"

#include <gmock/gmock.h>

#include <climits>

namespace {

using namespace std::literals;
using testing::ElementsAre;

constexpr size_t kNotFound = std::string_view::npos;

TEST(Text, TrimsBothEndsOnly) {
  EXPECT_EQ(Trimmed("  \r\nab c\t "), "ab c");
  EXPECT_EQ(Trimmed("\r\n\r\n"), "");
  EXPECT_EQ(Trimmed(" a ", ""), " a ");

  std::string text = "<<a<b>>";
  EXPECT_EQ(&TrimChars(text, "<>"), &text);
  EXPECT_EQ(text, "a<b");
}

TEST(Text, OnlyAsciiLettersHaveCase) {
  EXPECT_EQ(ToLowerAscii("@AZ[\xC4"), "@az[\xC4");
  EXPECT_EQ(ToUpperAscii("`az{\xE4"), "`AZ{\xE4");
  EXPECT_TRUE(EqualsNoCase("Content-ID", "content-id"));
  EXPECT_FALSE(EqualsNoCase("\xC4", "\xE4"));
  EXPECT_FALSE(EqualsNoCase("To", "Top"));
  EXPECT_TRUE(StartsWithNoCase("XN--a", "xn--"));
  EXPECT_FALSE(StartsWithNoCase("xn", "xn--"));
  EXPECT_TRUE(EndsWithNoCase("a.EML", ".eml"));
  EXPECT_FALSE(EndsWithNoCase("ml", ".eml"));
}

TEST(Text, ClassifiesAndCutsBytes) {
  EXPECT_TRUE(IsAscii("a\x7F"));
  EXPECT_FALSE(IsAscii("a\x80"));
  EXPECT_TRUE(HasLineBreak("a\rb"));
  EXPECT_TRUE(HasLineBreak("a\0\n"sv));
  EXPECT_FALSE(HasLineBreak("a\tb"));
  EXPECT_EQ(UpToNul("ab\0cd"sv), "ab");
  EXPECT_EQ(ToHex("\x00\x0A\xFF"sv), "000aff");
}

// The text is looked at several bytes at a time: a byte above 127 counts wherever it stands.
TEST(Text, FindsAByteAbove127AtEveryPosition) {
  for (size_t length = 0; length <= 70; ++length) {
    std::string text(length, 'x');
    EXPECT_TRUE(IsAscii(text)) << length;
    for (size_t at = 0; at < length; ++at) {
      text[at] = '\x80';
      EXPECT_FALSE(IsAscii(text)) << length << " " << at;
      text[at] = '\x7F';
      EXPECT_TRUE(IsAscii(text)) << length << " " << at;
      text[at] = 'x';
    }
  }
}

// The searches read whole words. Bytes next to a blank in value ('!', 0x1F) and a blank with its high bit set stand
// around the blanks looked for: a search that took one of them for a blank would be seen.
TEST(Text, FindsTheFirstAndTheLastOfAByteWhereverItStands) {
  constexpr std::string_view kAround = "!\x1F\xA0";
  for (size_t length = 0; length <= 40; ++length) {
    std::string text;
    for (size_t i = 0; i < length; ++i)
      text += kAround[i % kAround.size()];
    EXPECT_EQ(FindByte(text, ' '), std::string::npos);
    EXPECT_EQ(FindLastByte(text, ' '), std::string::npos);
    for (size_t first = 0; first < length; ++first) {
      for (size_t last = first; last < length; ++last) {
        std::string blanks = text;
        blanks[first] = blanks[last] = ' ';
        EXPECT_EQ(FindByte(blanks, ' '), first) << length << " " << first;
        EXPECT_EQ(FindEither(blanks, '\r', ' '), first) << length << " " << first;
        EXPECT_EQ(FindLastByte(blanks, ' '), last) << length << " " << last;
      }
    }
  }
}

TEST(Text, MakesEveryLineEndCrlf) {
  EXPECT_EQ(NormalizeCrlf("a\nb\rc\r\nd\r"), "a\r\nb\r\nc\r\nd\r\n");
  EXPECT_EQ(NormalizeCrlf("x\r\r\n"), "x\r\n\r\n");
  EXPECT_EQ(NormalizeCrlf(""), "");
  for (const std::string_view text : {"", "a", "a\r\n", "\r\n\r\nb"})
    EXPECT_TRUE(HasOnlyCrlf(text)) << text;
  for (const std::string_view text : {"\n", "a\r", "a\rb", "\r\r\n", "a\n\r", "a\r\n\n"})
    EXPECT_FALSE(HasOnlyCrlf(text)) << text;
}

// The search reads stretches of 64 bytes and carries what it needs across their edges, so each pattern is put at every
// place of a text longer than two stretches and checked against the rule read one byte at a time.
TEST(Text, FindsTheFirstBareLineBreakWhereverItStands) {
  const auto byRule = [](std::string_view text, bool orLeadingDot) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return i;
      if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return i;
      if (orLeadingDot && text[i] == '.' && (i == 0 || text[i - 1] == '\n')) return i;
    }
    return kNotFound;
  };
  EXPECT_EQ(FindBareBreak("a\r\n.b\r\n"), kNotFound);
  EXPECT_EQ(FindBareBreak("a\r\n.b\r\n", true), 3u);
  EXPECT_EQ(FindBareBreak(".", true), 0u);
  EXPECT_EQ(FindBareBreak("a.b\r\n", true), kNotFound);
  for (const std::string_view pattern : {"\r\n", "\r", "\n", "\r\n.", "\n\r", ".", "\r\r\n", "\r\n\r\n."}) {
    for (size_t length = 0; length <= 150; length += length < 10 ? 1 : 7) {
      for (size_t place = 0; place <= length; ++place) {
        std::string text(length, 'x');
        text.insert(place, pattern);
        for (const bool orLeadingDot : {false, true}) {
          EXPECT_EQ(FindBareBreak(text, orLeadingDot), byRule(text, orLeadingDot))
              << length << " " << place << " " << orLeadingDot;
        }
      }
    }
  }
}

TEST(Text, FindsEitherByteAtEveryPlaceOfAWord) {
  // Neighbours of the bytes sought, bytes with the high bit and a borrow from below must not be taken for them.
  const std::string filler = "\x0c\x0e\x0b\x0e\x80\xff\x8d\x01\x8a\x0c";
  for (size_t length = 0; length <= 20; ++length) {
    std::string text;
    for (size_t i = 0; i < length; ++i)
      text += filler[i % filler.size()];
    EXPECT_EQ(FindEither(text, '\r', '\n'), kNotFound) << length;
    for (size_t place = 0; place < length; ++place) {
      std::string marked = text;
      marked[place] = place % 2 ? '\r' : '\n';
      marked += "\r\n";
      EXPECT_EQ(FindEither(marked, '\r', '\n'), place) << length << " " << place;
      EXPECT_EQ(FindEither(marked, '\r', '\n', place + 1), length) << length << " " << place;
    }
  }
  EXPECT_EQ(FindEither("--", '-', '-', 2), kNotFound);
}

TEST(Text, SplitKeepsEmptyPieces) {
  EXPECT_THAT(Split(";a;;b;", ';'), ElementsAre("", "a", "", "b", ""));
  EXPECT_THAT(Split("", ';'), ElementsAre(""));
}

TEST(Text, ReadsALeadingInteger) {
  const std::pair<std::string_view, int> cases[] = {
      {"250 OK", 250},
      {" \t-12x", -12},
      {"+7", 7},
      {"010", 10},
      {"+-7", 0},
      {"- 7", 0},
      {"x1", 0},
      {{}, 0},
      {"2147483648", INT_MAX},
      {"-99999999999999999999999", INT_MIN},
      {"1234"sv.substr(0, 2), 12},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(LeadingInteger(text), value) << text;
  }
}

TEST(Text, ReplacesWithoutSearchingTheReplacement) {
  const struct {
    std::string text, find, replacement;
    Occurrences occurrences;
    std::string result;
  } cases[] = {
      {"aba", "a", "aa", Occurrences::All, "aabaa"}, {"aba", "a", "aa", Occurrences::First, "aaba"},
      {"aabb", "ab", "", Occurrences::All, "ab"},    {"aaa", "aa", "b", Occurrences::All, "ba"},
      {"aba", "", "x", Occurrences::All, "aba"},     {"aba", "A", "x", Occurrences::All, "aba"},
  };
  for (auto [text, find, replacement, occurrences, result] : cases) {
    ReplaceString(text, find, replacement, occurrences);
    EXPECT_EQ(text, result);
  }
}

}  // namespace
