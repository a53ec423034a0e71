#include "foundation/format.h"

#include <gmock/gmock.h>

namespace {

using testing::EndsWith;
using testing::HasSubstr;

TEST(Format, FormatsTextsOfAnyLength) {
  EXPECT_EQ(FormatString("%03d %zu %.2s", 7, SIZE_MAX, "abc"), "007 " + std::to_string(SIZE_MAX) + " ab");
  EXPECT_EQ(FormatString("%llu", 1ull << 32), "4294967296");
  EXPECT_EQ(FormatString("a%cb", '\0'), "a");
  // Either side of the first try's room.
  for (const size_t length : {253u, 254u, 255u, 256u, 100'000u}) {
    const std::string longText(length, 'x');
    EXPECT_EQ(FormatString("<%s>", longText.c_str()), "<" + longText + ">") << length;
  }
}

TEST(Format, AppendsNumbersAsPrintfWould) {
  struct Case {
    uint64_t value;
    size_t digits;
  };
  for (const Case& row : {Case{0, 1}, Case{0, 3}, Case{7, 2}, Case{2026, 4}, Case{12345, 2}, Case{UINT64_MAX, 1},
                          Case{0xABC, 5}, Case{UINT64_MAX, 20}}) {
    std::string decimal = "=";
    std::string hex = "=";
    AppendDecimal(decimal, row.value, row.digits);
    AppendHex(hex, row.value, row.digits);
    const int width = static_cast<int>(row.digits);
    EXPECT_EQ(decimal, FormatString("=%0*llu", width, static_cast<unsigned long long>(row.value)));
    EXPECT_EQ(hex, FormatString("=%0*llx", width, static_cast<unsigned long long>(row.value)));
  }
}

TEST(Format, NativeErrorFollowsTheSystemsText) {
  EXPECT_THAT(FormatNativeError(ERROR_ACCESS_DENIED, "[100%s]"), EndsWith("denied.\r\nNativeErrorCode: 5 [100%s]\r\n"));
  EXPECT_THAT(FormatNativeError(ERROR_BAD_EXE_FORMAT), HasSubstr("%1"));
}

TEST(Format, UnknownErrorIsSignedAndKeepsTheLastError) {
  SetLastError(ERROR_DISK_FULL);
  const std::string text = FormatNativeError(0xE0001234);
  EXPECT_EQ(GetLastError(), DWORD{ERROR_DISK_FULL});
  EXPECT_EQ(text, "NativeErrorCode: -536866252\r\n");
}

}  // namespace
