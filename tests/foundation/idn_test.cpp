#include "foundation/idn.h"

#include <gtest/gtest.h>

#include "foundation/code_page.h"

namespace {

TEST(Idn, EncodesTheDomainLabelByLabelAndKeepsTheLocalPart) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"User@Example.COM", "User@Example.COM"},
      {"Bücher@Bücher.Example", "Bücher@xn--bcher-kva.Example"},
      {"bücher。a．b｡c", "xn--bcher-kva.a.b.c"},
      {"a@b@bücher", "a@b@xn--bcher-kva"},
      {"a.@b..c.", "a.@b..c"},
      {"\"a@b\"@bücher", "\"a@b\"@xn--bcher-kva"},
      {"a@XN--ü", "a@XN--ü"},
      {"a@\U0001F4A9.example", "a@xn--ls8h.example"},
      {"", ""},
  };
  for (const auto& [address, encoded] : cases) {
    EXPECT_EQ(EncodeIdnAddress(address, CP_UTF8), encoded);
  }
}

TEST(Idn, DecodesTheDomainLabelByLabelAndKeepsTheLocalPart) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"xn--bcher-kva@XN--Bcher-KVA.example.", "xn--bcher-kva@Bücher.example"},
      {"josé@xn--bcher-kva.example", "josé@bücher.example"},
      {"a@xn--ls8h", "a@\U0001F4A9"},
      {"a@xn--invalid!.bücher", "a@xn--invalid!.bücher"},
      {"", ""},
  };
  for (const auto& [address, decoded] : cases) {
    EXPECT_EQ(DecodeIdnAddress(address, CP_UTF8), decoded);
  }
}

TEST(Idn, UsesTheCallersCodePage) {
  EXPECT_EQ(EncodeIdnAddress("a@m\xFCller", 1252), "a@xn--mller-kva");
  EXPECT_EQ(DecodeIdnAddress("a@xn--mller-kva", 1252), "a@m\xFCller");
}

TEST(Idn, LeavesOverlongLabelsAsWritten) {
  const std::wstring longest(200, L'ü');
  EXPECT_EQ(IdnToUnicodeDomain(IdnToAsciiDomain(longest)), longest);
  EXPECT_TRUE(IdnToAsciiDomain(longest).starts_with("xn--"));

  // The first is short enough itself, but its encoding is not.
  for (const std::wstring& label : {std::wstring(255, L'ü'), std::wstring(300, L'ü')}) {
    EXPECT_EQ(IdnToAsciiDomain(label), WStringToMultiByte(label, CP_UTF8));
  }
  EXPECT_EQ(IdnToUnicodeDomain("xn--tda" + std::string(300, 'a')), L"xn--tda" + std::wstring(300, 'a'));
}

}  // namespace
