#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "foundation/format.h"
#include "message/message.h"

namespace {

bool IsLowerHex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(Identifiers, MakesBoundariesFromADigest) {
  CSmtpMessage message;
  const std::string plain = message.NewBoundary(0);
  EXPECT_EQ(plain.size(), 32u);
  EXPECT_TRUE(IsLowerHex(plain)) << plain;
  EXPECT_EQ(message.NewBoundary(1).substr(24, 3), "001");
  EXPECT_EQ(message.NewBoundary(0x1234).substr(24, 3), "123");
  EXPECT_EQ(message.idCounter, 3u);
  EXPECT_NE(message.NewBoundary(0), plain);
}

TEST(Identifiers, KeepsBoundariesApartAcrossThreads) {
  // More draws than a counter to 999 would tell apart, most of them within one step of the tick count.
  constexpr size_t kDraws = 1500;
  std::vector<std::set<std::string>> seen(4);
  {
    std::vector<std::jthread> threads;
    for (auto& set : seen) {
      threads.emplace_back([&set] {
        CSmtpMessage message;
        for (size_t i = 0; i < kDraws; ++i)
          set.insert(message.NewBoundary(0));
      });
    }
  }
  std::set<std::string> all;
  for (const auto& set : seen)
    all.insert(set.begin(), set.end());
  EXPECT_EQ(all.size(), seen.size() * kDraws);
}

TEST(Identifiers, UsesFixedBoundariesForTheStyles) {
  CSmtpMessage message;
  message.Style = 1;
  uint32_t number = 1;
  EXPECT_EQ(message.ChooseBoundary(MultipartEntity::Alternative, number), "----=_NextPart_00B_0010_01C61059.D8A3A3D0");
  EXPECT_EQ(message.ChooseBoundary(MultipartEntity::Related, number), "----=_NextPart_00A_0030_01C61059.B8A3A3D0");
  EXPECT_EQ(message.ChooseBoundary(MultipartEntity::MixedMany, number), "----=_NextPart_00C_0050_01C61059.D7A3A3D0");
  EXPECT_EQ(message.ChooseBoundary(MultipartEntity::MixedOne, number), "----=_NextPart_00C_0010_01C61059.D7A3A3D0");
  EXPECT_EQ(message.ChooseBoundary(MultipartEntity::Signed, number), "----=_NextPart_00D_0020_01C61E59.E8D3A3D0");
  EXPECT_EQ(number, 1u);

  message.Style = 0;
  EXPECT_EQ(message.ChooseBoundary(MultipartEntity::Related, number).substr(24, 3), "001");
  EXPECT_EQ(number, 2u);
  EXPECT_EQ(message.ChooseBoundary(MultipartEntity::Signed, number).substr(24, 3), "002");
  EXPECT_EQ(number, 2u);
}

// RFC 2046, section 5.1.1.
bool IsValidBoundary(std::string_view boundary) {
  static const std::regex valid("[0-9A-Za-z'()+_,\\-./:=? ]{0,69}[0-9A-Za-z'()+_,\\-./:=?]");
  return std::regex_match(boundary.begin(), boundary.end(), valid);
}

TEST(Identifiers, MakesBoundariesFromTheClientsPatternWithoutPrintf) {
  struct Case {
    std::string pattern;
    std::string first;  // from the per-build number 2, since the digest boundary before it took 1
  };
  for (const Case& c : std::vector<Case>{
           {"part%d", "part2"},
           {"=_x%05d_y", "=_x00002_y"},
           {"%-4d.", "2   ."},
           {"b%x-%d", "b2-"},
           {"%%%d%%", "2"},
           {"fixed", "fixed2"},
           {"%s%n%p%d", "2"},
           {"%999999999d", std::string(19, ' ') + "2"},
           {std::string(100, 'L') + "%d", std::string(69, 'L') + "2"},
           {"bad\r\nBcc: x%d \"", "badBcc: x2"},
           {"%", "2"},
       }) {
    CSmtpMessage message;
    message.MimeSplitor = c.pattern;
    uint32_t number = 1;
    const std::string first = message.ChooseBoundary(MultipartEntity::Alternative, number);
    EXPECT_EQ(first, c.first) << c.pattern;
    EXPECT_EQ(number, 3u);
    const std::string second = message.ChooseBoundary(MultipartEntity::Related, number);
    const std::string third = message.ChooseBoundary(MultipartEntity::MixedMany, number);
    for (const std::string& boundary : {first, second, third}) {
      EXPECT_TRUE(IsValidBoundary(boundary)) << c.pattern << ": " << boundary;
    }
    EXPECT_EQ(std::set<std::string>({first, second, third}).size(), 3u) << c.pattern;
  }
}

TEST(Identifiers, SetsAFixedOrPatternedBoundaryApartFromTheContentsThatHoldIt) {
  CSmtpMessage message;
  message.Style = 2;
  uint32_t number = 1;
  const std::string fixed = message.ChooseBoundary(MultipartEntity::MixedMany, number);
  const std::string held = "text\r\n--" + fixed + "\r\nmore";
  const std::string_view contents[] = {"other", held};
  const std::string apart = message.ChooseBoundary(MultipartEntity::MixedMany, number, contents);
  EXPECT_TRUE(apart.starts_with(fixed + "_")) << apart;
  EXPECT_TRUE(IsValidBoundary(apart)) << apart;

  // The suffix takes the place of the end of a boundary of the longest length.
  message.Style = 0;
  message.MimeSplitor = std::string(69, 'b') + "%d";
  number = 1;
  const std::string longest = message.ChooseBoundary(MultipartEntity::Related, number);
  ASSERT_EQ(longest.size(), 70u);
  const std::string heldLong = "--" + longest;
  const std::string_view longContents[] = {heldLong};
  number = 1;
  const std::string second = message.ChooseBoundary(MultipartEntity::Related, number, longContents);
  EXPECT_EQ(second.size(), 70u);
  EXPECT_TRUE(second.starts_with(longest.substr(0, 53) + "_")) << second;
  EXPECT_TRUE(IsValidBoundary(second)) << second;
}

TEST(Identifiers, MakesMessageIdsForTheSendersDomain) {
  CSmtpMessage message;
  message.From = CMailAddress("ann@Mail.EXAMPLE.com", "");
  const std::string id = message.NewMessageId();
  ASSERT_EQ(id.size(), 1 + 32 + 1 + 16 + 1) << id;
  EXPECT_TRUE(id.starts_with("<") && id.ends_with("@mail.example.com>")) << id;
  EXPECT_TRUE(IsLowerHex(id.substr(1, 32)));
  EXPECT_EQ(id.substr(25, 3), FormatString("%03x", message.idCounter));

  message.hostName = "{$var_Host}";
  EXPECT_TRUE(message.NewMessageId().ends_with("@{$var_Host}>"));

  message.hostName = "relay.example";
  message.From = {};
  EXPECT_TRUE(message.NewMessageId().ends_with("@relay.example>"));
  message.From = CMailAddress("local-only", "");
  EXPECT_TRUE(message.NewMessageId().ends_with("@local-only>"));
}

TEST(Identifiers, MakesTheShorterMessageIdOfOutlook) {
  CSmtpMessage message;
  message.From = CMailAddress("ann@example.com", "");
  message.mailer = "Microsoft OUTLOOK 16";
  const std::string id = message.NewMessageId();
  const std::string local = id.substr(1, id.find('@') - 1);
  ASSERT_EQ(local.size(), 30u) << id;
  EXPECT_EQ(local.substr(0, 2), "00");
  EXPECT_EQ(local[12], '$');
  EXPECT_EQ(local.substr(21, 3), "$00");
  EXPECT_EQ(local.substr(24, 3), FormatString("%03x", message.idCounter));
}

TEST(Identifiers, CountsContentIdsFrom000To999) {
  CSmtpMessage message;
  message.hostName = "host name";
  const std::regex form("[0-9]+00_00580[0-9]+([0-9]{3})\\.[0-9a-f]+@host%20name");
  std::vector<std::string> counters;
  for (int i = 0; i < 1001; ++i) {
    std::smatch match;
    const std::string id = message.NewContentId("a.gif");
    ASSERT_TRUE(std::regex_match(id, match, form)) << id;
    counters.push_back(match[1]);
  }
  EXPECT_EQ(counters[0], "000");
  EXPECT_EQ(counters[999], "999");
  EXPECT_EQ(counters[1000], "000");
}

TEST(Identifiers, ContentIdsOfTwoMessagesOnOneThreadDiffer) {
  // Same thread, same second, same name length, same message counter: only the process-wide number tells them apart.
  CSmtpMessage first;
  CSmtpMessage second;
  first.hostName = second.hostName = "host";
  EXPECT_NE(first.NewContentId("a.gif"), second.NewContentId("b.gif"));
}

}  // namespace
