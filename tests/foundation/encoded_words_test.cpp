#include "foundation/encoded_words.h"

#include <gtest/gtest.h>

#include <utility>

TEST(DecodeMimeHeader, GivesUtf8) {
  constexpr std::pair<std::string_view, std::string_view> kCases[] = {
      // RFC 2047, section 8.
      {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>", "Keld Jørn Simonsen <keld@dkuug.dk>"},
      {"(=?ISO-8859-1?Q?a?= b)", "(a b)"},
      {"(=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)", "(ab)"},
      {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)"},
      // One character in two words, and one byte in two charsets.
      {"=?UTF-8?b?ww==?= =?utf-8?q?=A9t=C3=A9?=", "été"},
      {"=?iso-8859-1?Q?=E8?==?iso-8859-2?Q?=E8?=", "èč"},
      // Text outside the words is in the default code page wherever it stands.
      {"\xE9 =?utf-8?Q?a?= \xE9 =??Q?=E9?= \xE9", "é a é é é"},
      {"a\r\n b", "a b"},
      {"abc =?x", "abc =?x"},
      {"=?utf-8?Q?a?= =?utf-8?X?b?=", "a =?utf-8?X?b?="},
      {"=?utf-8?Q?=41", "=?utf-8?Q?=41"},
      // Folded with bare line feeds.
      {"=?utf-8?Q?Gr=C3=BC?=\n =?utf-8?Q?=C3=9Fe?=", "Grüße"},
      {"a\n\tb", "a\tb"},
      // A charset that cannot be read leaves its word as it stands, with the blanks around it.
      {"=?x-unknown?Q?a?= =?utf-8?Q?b?=", "=?x-unknown?Q?a?= b"},
      {"=?utf-8?Q?a?= =?GB18030-x?B?AA==?= c", "a =?GB18030-x?B?AA==?= c"},
      // ISO-2022-JP, and a language after the charset (RFC 2231, section 5).
      {"=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?= x", "日本 x"},
      {"=?utf-8*en?Q?a?=", "a"},
  };
  for (const auto& [raw, text] : kCases) {
    EXPECT_EQ(DecodeMimeHeaderCp(raw, 1252), text) << raw;
  }
}

TEST(DecodeMimeHeader, ReportsTheCodePageOfTheLastWord) {
  EXPECT_EQ(DecodeMimeHeader("plain", 1252).codePage, 1252u);
  EXPECT_EQ(DecodeMimeHeader("=?utf-8?Q?a?= =?koi8-r?Q?b?= c", 1252).codePage, 20866u);
  EXPECT_EQ(DecodeMimeHeader("=?x-unknown?Q?a?=", 1252).codePage, 1252u);
}
