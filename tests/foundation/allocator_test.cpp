/*
 * Exercises a growable text buffer in its byte and wide forms. The length can change through the
 * buffer's own methods or through the pointer from GetLengthPtr, and text, length and terminating
 * NUL must agree afterwards.
 */
#include "foundation/allocator.h"

#include <gtest/gtest.h>

namespace {

using namespace std::literals;

TEST(Allocator, WritingCutsOffWhatFollowed) {
  Data::Allocator buffer;
  EXPECT_STREQ(buffer.GetBuffer(), "");
  buffer.Assign("abcdef");

  // The length is 6, so offset 7 lies past the end; the refused write must leave the text alone.
  EXPECT_FALSE(buffer.WriteAt(7, "x"));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_INDEX});
  EXPECT_EQ(buffer.View(), "abcdef");

  EXPECT_TRUE(buffer.WriteAt(3, "xy"));
  EXPECT_STREQ(buffer.GetBuffer(), "abcxy");
  // The source lies in the buffer itself, so it must survive a reallocation during the append.
  buffer.Append(buffer.View());
  EXPECT_EQ(buffer.View(), "abcxyabcxy");
}

TEST(Allocator, OnlySetLengthKeepsTheContents) {
  Data::UnicodeAllocator buffer;
  buffer.Assign(L"abcdef");
  buffer.SetLength(3);
  EXPECT_STREQ(buffer.GetBuffer(), L"abc");
  buffer.SetLengthAlloc(2);
  EXPECT_EQ(buffer.View(), L"\0\0"sv);
  buffer.Reserve(100);
  EXPECT_EQ(buffer.GetLength(), 0u);
  EXPECT_GE(buffer.GetCapacity(), 100u);
  // Beyond 32 bits in a 64-bit process; beyond what a string can hold in a 32-bit one.
  for (const size_t length : {size_t{MAXDWORD} + (sizeof(size_t) > 4), SIZE_MAX}) {
    EXPECT_THROW(buffer.SetLength(length), std::bad_alloc) << length;
    EXPECT_THROW(buffer.Grow(length), std::bad_alloc) << length;
  }
}

TEST(Allocator, FollowsALengthThatWindowsSets) {
  Data::Allocator name;
  // This call fails for lack of room and sets the length to the size needed, NUL included; the
  // next one sets it without the NUL.
  ASSERT_FALSE(GetComputerNameA(name.GetBuffer(), name.GetLengthPtr()));
  const DWORD lengthWithNul = name.GetLength();
  ASSERT_TRUE(GetComputerNameA(name.GetBuffer(), name.GetLengthPtr()));
  EXPECT_EQ(name.View().size(), lengthWithNul - 1);
  name.AppendByte('!');
  EXPECT_EQ(name.View(), std::string_view(name.GetBuffer()));
}

TEST(Allocator, GrowsGeometrically) {
  const std::string piece(1000, 'x');
  Data::Allocator buffer;
  int reallocations = 0;
  for (int i = 0; i < 30'000; ++i) {
    const size_t capacity = buffer.GetCapacity();
    buffer.Append(piece);
    reallocations += buffer.GetCapacity() != capacity;
  }
  EXPECT_EQ(buffer.GetLength(), 30'000'000u);
  // Doubling from 1,000 to 30,000,000 takes about 15 steps; growing by a fixed amount would take
  // far more.
  EXPECT_LT(reallocations, 40);
}

}  // namespace
