// Every reader of outside input, fed damaged text. The library assertions and undefined-behaviour traps of the checked
// build stop the test when one leaves its bytes.
#include <gtest/gtest.h>

#include <random>

#include "foundation/address.h"
#include "foundation/base64.h"
#include "foundation/encoded_words.h"
#include "foundation/header_lines.h"
#include "foundation/json.h"
#include "foundation/quoted_printable.h"
#include "foundation/transfer_encoding.h"
#include "foundation/uuencode.h"

using namespace std::literals;

namespace {

// Each sample suits some of the readers, but every reader gets all of them.
constexpr std::string_view kSamples[] = {
    "To: a\r\n b\r\nContent-Transfer-Encoding: quoted-printable\r\nTo: c\r\n\r\na=3Db= \r\nc=\nd\r\n",
    "text/plain; title=\"a;b\"; name = \"c\"",
    "\"Doe, J\" <a@x>; =?utf-8?B?w6k=?=\r\n =?koi8-r?Q?a_=E9?= <b@y>",
    "begin 644 a\n#0V%T\n`\nend\n",
    R"({"x": [1, {"y": "\"\\"}], "a": {"b": "c\n"}})",
    "x.eyJhIjoxfQ==.y",
};

std::string Damaged(std::string_view sample, std::mt19937& random) {
  constexpr std::string_view kSyntax = "\r\n \t=?:;,.\"\\<>[]{}\0\xFF"sv;
  std::string text(sample);
  for (int edits = random() % 5; edits > 0; --edits) {
    // An edit puts one syntax character in place of none, one or two others. Four edits shorten a
    // text by at most four characters, and the shortest sample has 16, so the size is never zero
    // here.
    text.replace(random() % text.size(), random() % 3, 1, kSyntax[random() % kSyntax.size()]);
  }
  // About half of the texts are also cut at a random place, possibly down to nothing.
  return random() % 2 ? text : text.substr(0, random() % text.size());
}

void ReadAsEncodedText(std::string_view text) {
  // Four characters carry at most three bytes.
  EXPECT_LE(Base64Decode(text).size(), text.size() * 3 / 4);
  EXPECT_LE(QuotedPrintableDecode(text).size(), text.size());
  UuDecode(text);
  DecodeContentTransferEncoding(text, TrailingLineBreaks::Trim);
  DecodeJwtPayload(text);
}

void ReadAsHeaders(std::string text) {
  size_t previousEnd = 0;
  for (const HeaderField& field : GetHeaderFields(text)) {
    // Fields must be non-empty, in order, free of overlap and inside the text.
    EXPECT_TRUE(previousEnd <= field.start && field.start < field.end && field.end <= text.size());
    previousEnd = field.end;
  }
  GetHeaderParameter(text, "name");
  DecodeMimeHeader(text, CP_UTF8);
  for (const std::string& item : SplitAddressList(text)) {
    ParseAddress(item, CP_UTF8);
  }
  RemoveHeader(text, "To", Occurrences::All);
  // Removing and looking up must agree on what a field is: after the removal no "To" may be found,
  // however damaged the text.
  EXPECT_FALSE(GetHeaderValue(text, "To"));
}

void ReadAsJson(std::string_view text) {
  EXPECT_LE(JsonGetStringValue(text, "a:b").size(), text.size());
  SplitJsonArray(text);
  JsonUnescape(text);
}

}  // namespace

TEST(DamagedInput, EveryReaderStaysInsideItsBytes) {
  // The fixed seed gives the same sequence of random numbers in each run, so a failure can be
  // repeated.
  std::mt19937 random(5322);
  for (int round = 0; round < 2000 && !HasFailure(); ++round) {
    for (const std::string_view sample : kSamples) {
      const std::string text = Damaged(sample, random);
      SCOPED_TRACE(text);
      ReadAsEncodedText(text);
      ReadAsHeaders(text);
      ReadAsJson(text);
    }
  }
}
