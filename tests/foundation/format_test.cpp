#include "foundation/format.h"

#include <gmock/gmock.h>

namespace {

using testing::EndsWith;
using testing::HasSubstr;

TEST(Format, FormatsTextsOfAnyLength) {
  EXPECT_EQ(FormatString("%03d %zu %.2s", 7, SIZE_MAX, "abc"), "007 " + std::to_string(SIZE_MAX) + " ab");
  EXPECT_EQ(FormatString("%llu", 1ull << 32), "4294967296");
  EXPECT_EQ(FormatString("a%cb", '\0'), "a");
  const std::string longText(100'000, 'x');
  EXPECT_EQ(FormatString("<%s>", longText.c_str()), "<" + longText + ">");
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
