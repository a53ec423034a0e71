#include "security/der.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/text.h"

namespace {

TEST(Der, HeadersUseTheShortFormBelow128AndTheShortestLongForm) {
  const struct {
    size_t length;
    std::string_view header;
  } cases[] = {
      {0, "30 00"},
      {127, "30 7f"},
      {128, "30 81 80"},
      {255, "30 81 ff"},
      {256, "30 82 01 00"},
      {65536, "30 83 01 00 00"},
      {0x1000000, "30 84 01 00 00 00"},
  };
  for (const auto& c : cases) {
    std::string expected = std::string(c.header);
    ReplaceString(expected, " ", "", Occurrences::All);
    EXPECT_EQ(ToHex(WriteDerHeader(0x30, c.length)), expected) << c.length;
  }
}

TEST(Der, IntegersAreUnsignedAndMinimal) {
  EXPECT_EQ(ToHex(DerUnsignedInteger(std::string("\x00\x00\x7f", 3))), "02017f");
  EXPECT_EQ(ToHex(DerUnsignedInteger("\x80")), "02020080");
  EXPECT_EQ(ToHex(DerUnsignedInteger({})), "020100");
  EXPECT_EQ(ToHex(DerSmallInteger(65537)), "0203010001");
}

TEST(Der, ObjectIdentifiersInBase128) {
  EXPECT_EQ(ToHex(DerObjectIdentifier("1.2.840.113549.1.1.1")), "06092a864886f70d010101");
  EXPECT_EQ(ToHex(DerObjectIdentifier("2.16.840.1.101.3.4.2.1")), "0609608648016503040201");
  for (const char* bad : {"", "1", "1.2.", "3.1", "1.40", "1.x.3"}) {
    EXPECT_THROW(DerObjectIdentifier(bad), std::invalid_argument) << bad;
  }
}

TEST(Der, SetOfIsSortedByEncoding) {
  EXPECT_EQ(ToHex(DerSetOf({DerSmallInteger(2), DerSmallInteger(1)})), "3106020101020102");
}

}  // namespace
