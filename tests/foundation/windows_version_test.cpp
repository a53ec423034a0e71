#include "foundation/windows_version.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowsVersion, AHigherMajorVersionOutweighsTheOtherNumbers) {
  EXPECT_TRUE(IsWindowsVersionOrGreater(6, 2, 0));
  EXPECT_TRUE(IsWindowsVersionOrGreater(5, 9, 9));
  EXPECT_FALSE(IsWindowsVersionOrGreater(99, 0, 0));
}

}  // namespace
