#include "foundation/transfer_encoding.h"

#include <gtest/gtest.h>

#include <utility>

#include "foundation/percent_encoding.h"
#include "foundation/uuencode.h"

using namespace std::literals;

TEST(UuDecode, GivesBackTheFile) {
  constexpr std::pair<std::string_view, std::string_view> kCases[] = {
      {"begin 644 cat.txt\r\n#0V%T\r\n`\r\nend\r\n", "Cat"},
      {"Here it is:\nbegin 644 cat.txt\n#0V%T\n!<P``\n \nend\nRegards\n", "Cats"},
      {"#0V%T\r\"0V$ ", "CatCa"},
      {"$80\n", "a\0\0\0"sv},
      {"", ""},
  };
  for (const auto& [text, bytes] : kCases) {
    EXPECT_EQ(UuDecode(text), bytes) << text;
  }
}

TEST(PercentEncode, KeepsOnlySafeCharacters) {
  EXPECT_EQ(PercentEncode("aZ9 b@c/\xE9", ".-_@"), "aZ9%20b@c%2f%e9");
  EXPECT_EQ(PercentEncode("5%@", "@%"), "5%25%40");
}

TEST(DecodeContentTransferEncoding, FollowsTheHeader) {
  constexpr std::pair<std::string_view, std::optional<std::string_view>> kCases[] = {
      {"Content-Transfer-Encoding: BASE64\r\n\r\nYWJj\r\n", "abc"},
      {"content-transfer-encoding: quoted-printable\n\na=3Db\r\n", "a=b\r\n"},
      {"Content-Transfer-Encoding: x-uue\r\n\r\n#0V%T\r\n", "Cat"},
      {"Content-Type: text/plain\r\n\r\n\r\na\0=3D"sv, "\r\na\0=3D"sv},
      {"Content-Transfer-Encoding: base64\r\nYWJj", std::nullopt},
      {"Content-Transfer-Encoding: base64\r\n\r\n", std::nullopt},
  };
  for (const auto& [part, body] : kCases) {
    EXPECT_EQ(DecodeContentTransferEncoding(part), body) << part;
  }
}

TEST(DecodeContentTransferEncoding, TrimsQuotedPrintableOnly) {
  const std::string header = "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  EXPECT_EQ(DecodeContentTransferEncoding(header + "a=0A\r\n\r\n", TrailingLineBreaks::Trim), "a\n");
  EXPECT_EQ(DecodeContentTransferEncoding(header + "\n\n", TrailingLineBreaks::Trim), "\n");
  EXPECT_EQ(DecodeContentTransferEncoding("A: b\r\n\r\na\r\n", TrailingLineBreaks::Trim), "a\r\n");
}
