/*
 * Moves a cursor over four bytes: position 4, just past the last, may be reached, and a skip
 * beyond either end fails without changing the position.
 */
#include "foundation/byte_cursor.h"

#include <gtest/gtest.h>

namespace {

TEST(ByteCursor, StaysInsideItsBytes) {
  ByteCursor cursor("abcd");
  EXPECT_EQ(cursor.Peek(), 'a');
  EXPECT_EQ(cursor.Read(), 'a');
  EXPECT_EQ(cursor.Current(), "bcd");

  EXPECT_FALSE(cursor.Seek(5));
  EXPECT_TRUE(cursor.Seek(4));
  EXPECT_EQ(cursor.Read(), std::nullopt);
  EXPECT_FALSE(cursor.Skip(1));
  EXPECT_FALSE(cursor.Skip(-5));
  EXPECT_EQ(cursor.Tell(), 4u);

  EXPECT_TRUE(cursor.Skip(-4));
  EXPECT_EQ(cursor.Remaining(), 4u);
}

}  // namespace
