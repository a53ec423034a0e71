/*
 * Converts between UTF-16 and code pages in both directions and compares the results. The
 * functions come in two forms, for BSTRs and for standard strings, and in both the text ends at
 * the first NUL. What cannot be converted is replaced, and an unknown code page gives an empty
 * text. Further tests map charset names to code pages and cut narrow text without splitting a
 * character.
 */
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
  // Code page 1252 has no 日, so it becomes "?"; 0xFF cannot occur in UTF-8, so it becomes U+FFFD.
  EXPECT_EQ(WStringToMultiByte(L"a日b", 1252), "a?b");
  EXPECT_EQ(MultiByteToWString("x\xFFy", CP_UTF8), L"x\uFFFDy");
}

// UTF-8 is written here, not by the system; it must come out as the system's own conversion would have it, with
// each kind of character at every place in a run of ASCII that is read several units at a time.
TEST(CodePage, WritesUtf8AsTheSystemDoes) {
  // The last case has a lone high surrogate directly before a whole pair; it must not take the
  // pair's first half as its partner.
  std::vector<std::wstring> cases = {L"", L"plain ASCII, long enough to run past a few words of it",
                                     L"\xDBFF\xDFFF\xD800\xD800\xDC00\U0010FFFF"};
  // These stand on both sides of the steps from one byte to two (0x7F, 0x80) and from two to three
  // (0x7FF, 0x800), with lone, reversed and paired surrogates after them.
  for (const std::wstring_view special : {L"\x7F"sv, L"\x80"sv, L"\x7FF"sv, L"\x800"sv, L"\xFFFF"sv, L"\xD800"sv,
                                          L"\xDC00"sv, L"\xDC00\xD800"sv, L"\U0001F600"sv}) {
    // The text has 19 letters, so 19 puts the special at the end.
    for (size_t at = 0; at <= 19; ++at) {
      std::wstring text = L"abcdefghijklmnopqrs";
      cases.push_back(text.insert(at, special));
    }
  }
  for (size_t index = 0; index < cases.size(); ++index) {
    const std::wstring& wide = cases[index];
    const int units = static_cast<int>(wide.size());
    // Three bytes for each unit are enough, as a surrogate pair takes four bytes for its two
    // units. For the empty text the system call fails and returns 0, which leaves the expected
    // text empty as well.
    std::string expected(static_cast<size_t>(units) * 3, '\0');
    expected.resize(static_cast<size_t>(
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, expected.data(), units * 3, nullptr, nullptr)));
    EXPECT_EQ(WStringToMultiByte(wide, CP_UTF8), expected) << "case " << index;
  }
}

TEST(CodePage, StopsAtTheFirstNul) {
  EXPECT_EQ(BstrToCodePage(Bstr(L"ab\0cd"sv).Get(), CP_UTF8), "ab");
  EXPECT_EQ(WStringToMultiByte(L"\xE9\0x"sv, CP_UTF8), "\xC3\xA9");
  EXPECT_EQ(WStringToMultiByte(L"abcdefg\0hijk"sv, CP_UTF8), "abcdefg");
  EXPECT_EQ(WStringToMultiByte(L"abcdefghijklm\0nopqrs\xE9"sv, CP_UTF8), "abcdefghijklm");
  EXPECT_EQ(MultiByteToWString("ab\0cd"sv, CP_UTF8), L"ab");
  // In UTF-7 "+AAA-" stands for U+0000, so the NUL shows up only after the conversion.
  EXPECT_EQ(MultiByteToWString("ab+AAA-cd", CP_UTF7), L"ab");
}

TEST(CodePage, NothingToConvertGivesAnEmptyText) {
  EXPECT_EQ(BstrToCodePage(nullptr, CP_UTF8), "");
  for (const Bstr& text : {CodePageToBstr("", CP_UTF8), CodePageToBstr("abc", 12345)}) {
    // The result must hold an empty string, not a null one, even for the unknown code page 12345.
    EXPECT_TRUE(text);
    EXPECT_EQ(text.View(), L"");
  }
}

TEST(CodePage, CharsetNamesMatchWholeInAnyCase) {
  // 0 means that no code page is known. "iso-8859-10" must not match by its beginning
  // "iso-8859-1", and a trailing blank spoils a match.
  const std::pair<std::string_view, UINT> cases[] = {
      {"UTF-8", 65001},        {"EUC-KR", 51949},      {"gb18030", 54936}, {"iso-8859-1", 28591},
      {"iso-8859-15", 28605},  {"iso-8859-10", 0},     {"UTF-8 ", 0},      {"", 0},
      {"shift_jis", 932},      {"Shift_JIS", 932},     {"shift-jis", 932}, {"Windows-31J", 932},
      {"euc-jp", 51932},       {"EUC-JP", 51932},      {"utf8", 65001},    {"US-ASCII", 20127},
      {"ISO-2022-JP", 50220},  {"csISO2022JP", 50221}, {"latin1", 28591},  {"ISO_8859-1:1987", 28591},
      {"UTF-16LE", 1200},      {"utf-16be", 1201},     {"utf-16", 1201},   {"unicodeFEFF", 1201},
      {"KS_C_5601-1987", 949}, {"cp1252", 1252},       {"koi8-u", 21866},  {"x-unknown", 0},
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
      // A limit that falls before or inside a character allows only the text in front of it. For
      // "a" and the two-byte "ü" the table becomes 0, 1, 1 and, with the entry added after the
      // loop, 3.
      lengthAtLimit.insert(lengthAtLimit.end(), character.size(), text.size());
      text += character;
    }
    lengthAtLimit.push_back(text.size());
    for (size_t limit = 0; limit <= text.size(); ++limit) {
      EXPECT_EQ(CutAtCharacter(text, limit, codePage).size(), lengthAtLimit[limit]) << codePage << " at " << limit;
    }
  }
}

// Code pages that the system refuses or converts with loss are converted here; the others are left to the system.
TEST(CodePage, ConvertsTheCodePagesThatTheSystemLacks) {
  // In 50220, ESC $ B switches to two-byte characters and ESC ( B back to ASCII, which must happen
  // before a line break and at the end.
  const struct {
    UINT codePage;
    std::wstring_view wide;
    std::string_view narrow;
  } cases[] = {
      {1200, L"Grü\U0001F600", "G\0r\0\xFC\0\x3D\xD8\x00\xDE"sv},
      {1201, L"Grü", "\0G\0r\0\xFC"sv},
      {20127, L"plain?", "plain?"},
      {51932, L"日本\uFF71\u4E02", "\xC6\xFC\xCB\xDC\x8E\xB1\x8F\xB0\xA1"},
      {50220, L"日本語 mail", "\x1B$BF|K\\8l\x1B(B mail"},
      {50220, L"a\r\n日\r\nb", "a\r\n\x1B$BF|\x1B(B\r\nb"},
  };
  for (const auto& [codePage, wide, narrow] : cases) {
    EXPECT_TRUE(CanConvertCodePage(codePage)) << codePage;
    EXPECT_EQ(WStringToMultiByte(wide, codePage), narrow) << codePage;
    EXPECT_EQ(MultiByteToWString(narrow, codePage), wide) << codePage;
  }
}

TEST(CodePage, ReadsUtf16InTheOrderItsByteOrderMarkNames) {
  // A byte order mark overrides the order that the code page implies and is not part of the
  // result.
  EXPECT_EQ(MultiByteToWString("\xFF\xFEG\0r\0"sv, 1201), L"Gr");
  EXPECT_EQ(MultiByteToWString("\xFE\xFF\0G\0r"sv, 1201), L"Gr");
  EXPECT_EQ(MultiByteToWString("G\0r\0\0\0x\0"sv, 1200), L"Gr");
  // The odd byte at the end is half a unit and becomes U+FFFD.
  EXPECT_EQ(MultiByteToWString("G\0r"sv, 1200), L"G\uFFFD");
}

TEST(CodePage, ReadsIso2022JpAsMailWritesIt) {
  const std::pair<std::string_view, std::wstring_view> cases[] = {
      {"\x1B$@F|\x1B(J x", L"日 x"},    // The 1978 set and JIS X 0201 Roman.
      {"\x1B(I\x31\x1B(B", L"\uFF71"},  // Half-width katakana,
      {"a\x0E\x31\x0F"
       "b",
       L"a\uFF71b"},                         // also by shifting out and in.
      {"\x1B$(D\x30\x21\x1B(B", L"\u4E02"},  // JIS X 0212.
      {"\x1B$BF\x1B(B", L"\uFFFD"},          // Half a character.
      {"a\xE9"
       "b",
       L"a\uFFFDb"},        // Eight-bit bytes are not ISO-2022-JP.
      {"\x1B$BF|", L"日"},  // Unclosed.
  };
  for (const auto& [narrow, wide] : cases) {
    EXPECT_EQ(MultiByteToWString(narrow, 50220), wide) << narrow;
  }
}

TEST(CodePage, WritesIso2022JpPiecesThatEndInAscii) {
  // Half-width katakana take their full-width forms, voiced marks joined; what JIS X 0208 lacks becomes "?".
  EXPECT_EQ(WStringToMultiByte(L"\uFF76\uFF9E\uFF8A\uFF9F", 50220), "\x1B$B%,%Q\x1B(B");
  EXPECT_EQ(WStringToMultiByte(L"日\u4E02", 50220), "\x1B$BF|\x1B(B?");
  for (const std::wstring_view text : {L"日", L"日本 x 語", L"x"}) {
    const std::string piece = WStringToMultiByte(text, 50221);
    // A piece must be back in ASCII when it ends, so that ASCII text can follow it, and must not
    // end in a switch to two-byte characters.
    EXPECT_FALSE(piece.ends_with("\x1B$B")) << piece;
    EXPECT_TRUE(piece.back() == 'x' || piece.ends_with("\x1B(B")) << piece;
  }
}

TEST(CodePage, SaysWhichCodePagesItCanConvert) {
  for (const UINT codePage : {65001u, 1252u, 932u, 20127u, 1200u, 1201u, 50220u, 50221u, 50222u, 51932u, 51949u}) {
    EXPECT_TRUE(CanConvertCodePage(codePage)) << codePage;
  }
  EXPECT_FALSE(CanConvertCodePage(12345));
  EXPECT_TRUE(ConvertsWithoutLoss(L"Grüße", 28591));
  EXPECT_FALSE(ConvertsWithoutLoss(L"日本", 28591));
  // A code page that cannot be converted at all counts as lossy, even for plain ASCII.
  EXPECT_FALSE(ConvertsWithoutLoss(L"a", 12345));
}

// Setters convert with the ANSI code page, so the getters must too, under any locale of the calling thread.
TEST(CodePage, AnsiCodePageIsTheSystemsUnderAnyThreadLocale) {
  const LCID before = GetThreadLocale();
  // 0x411 is Japanese, whose code page has no "ü", so a conversion by the thread's locale would
  // show.
  ASSERT_TRUE(SetThreadLocale(MAKELCID(0x411, SORT_DEFAULT)));
  const std::string narrow = BstrToCodePage(Bstr(L"Jürgen Müller").Get(), CP_ACP);
  const Bstr back = CodePageToBstr(narrow, CP_ACP);
  // The locale is put back before the check, so it does not stay for later tests.
  SetThreadLocale(before);
  EXPECT_EQ(back.View(), L"Jürgen Müller");
}

}  // namespace
