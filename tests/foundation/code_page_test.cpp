#include "foundation/code_page.h"

#include <gmock/gmock.h>

#include <vector>

namespace {

using namespace std::literals;

TEST(CodePage, ConvertsBothWays) {
  const struct {
    std::wstring_view wide;
    UINT codePage;
    std::string_view narrow;
  } cases[] = {
      {L"ü\U0001F600", CP_UTF8, "\xC3\xBC\xF0\x9F\x98\x80"},
      {L"ü€", 1252, "\xFC\x80"},
      {L"日本", 932, "\x93\xFA\x96\x7B"},
      {L"plain", CP_ACP, "plain"},
  };
  for (const auto& [wide, codePage, narrow] : cases) {
    EXPECT_EQ(BstrToCodePage(Bstr(wide).Get(), codePage), narrow) << codePage;
    EXPECT_EQ(CodePageToBstr(narrow, codePage).View(), wide) << codePage;
  }
}

TEST(CodePage, ReplacesWhatItCannotConvert) {
  EXPECT_EQ(WStringToMultiByte(L"a日b", 1252), "a?b");
  EXPECT_EQ(MultiByteToWString("x\xFFy", CP_UTF8), L"x\uFFFDy");
}

TEST(CodePage, StopsAtTheFirstNul) {
  EXPECT_EQ(BstrToCodePage(Bstr(L"ab\0cd"sv).Get(), CP_UTF8), "ab");
  EXPECT_EQ(MultiByteToWString("ab\0cd"sv, CP_UTF8), L"ab");
  EXPECT_EQ(MultiByteToWString("ab+AAA-cd", CP_UTF7), L"ab");
}

TEST(CodePage, NothingToConvertGivesAnEmptyText) {
  EXPECT_EQ(BstrToCodePage(nullptr, CP_UTF8), "");
  EXPECT_EQ(WStringToMultiByte(L"abc", CharsetToCodePage("unicode")), "");
  for (const Bstr& text : {CodePageToBstr("", CP_UTF8), CodePageToBstr("abc", 12345)}) {
    EXPECT_TRUE(text);
    EXPECT_EQ(text.View(), L"");
  }
}

TEST(CodePage, CharsetNamesMatchWholeInAnyCase) {
  const std::pair<std::string_view, UINT> cases[] = {
      {"UTF-8", 65001},      {"EUC-KR", 51949},      {"gb18030", 54936},
      {"iso-8859-1", 28591}, {"iso-8859-15", 28605}, {"iso-8859-10", 0},
      {"utf8", 0},           {"UTF-8 ", 0},          {"", 0},
  };
  for (const auto& [charset, codePage] : cases) {
    EXPECT_EQ(CharsetToCodePage(charset), codePage) << charset;
  }
}

TEST(CodePage, CutsBetweenCharactersAtEveryLimit) {
  const struct {
    UINT codePage;
    std::vector<std::string> characters;
  } cases[] = {
      {CP_UTF8, {"a", "\xC3\xBC", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "z"}},
      {CP_UTF8, {"\x80", "\xE2\x82", "a", "\xFF", "\xC3\xBC", "\xBC", "\xF0\x9F"}},  // Malformed.
      {932, {"\x93\xFA", "\xB1", "\x95\x5C", "\x88\x9F", "a", "\x93"}},
      {936, {"\xD6\xD0", "\xCE\xC4", "a"}},
      {51932, {"\xC6\xFC", "\x8E\xB1", "\x8F\xB0\xA1", "a"}},
      {51949, {"\xC7\xD1", "a"}},
      {54936, {"\xD6\xD0", "\x81\x30\x81\x30", "1", "\x81\x30"}},
      {1252, {"\xC3", "\xBC", "a"}},
  };
  for (const auto& [codePage, characters] : cases) {
    std::string text;
    std::vector<size_t> lengthAtLimit;
    for (const std::string& character : characters) {
      lengthAtLimit.insert(lengthAtLimit.end(), character.size(), text.size());
      text += character;
    }
    lengthAtLimit.push_back(text.size());
    for (size_t limit = 0; limit <= text.size(); ++limit) {
      EXPECT_EQ(CutAtCharacter(text, limit, codePage).size(), lengthAtLimit[limit]) << codePage << " at " << limit;
    }
  }
}

}  // namespace
