#include "foundation/safe_array.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::literals;

Variant NewArray(VARTYPE type, std::vector<SAFEARRAYBOUND> bounds) {
  Variant array;
  array.vt = VT_ARRAY | type;
  array.parray = SafeArrayCreate(type, static_cast<UINT>(bounds.size()), bounds.data());
  return array;
}

// Two VARIANTs at the indexes 5 and 6.
Variant ScriptArray(Variant first, Variant second) {
  Variant array = NewArray(VT_VARIANT, {{2, 5}});
  VARIANT* const elements = static_cast<VARIANT*>(array.parray->pvData);
  elements[0] = first.Release();
  elements[1] = second.Release();
  return array;
}

VARIANT Pointing(VARTYPE type, void* target) {
  VARIANT value{};
  value.vt = type;
  value.byref = target;
  return value;
}

TEST(SafeArray, BytesBecomeAVectorFromZero) {
  const Variant array = BytesToSafeArray("a\0\xFF"sv);
  ASSERT_EQ(array.vt, VT_ARRAY | VT_UI1);
  LONG index = 2;
  BYTE last = 0;
  EXPECT_EQ(SafeArrayGetElement(array.parray, &index, &last), S_OK);
  EXPECT_EQ(last, 0xFF);
  EXPECT_EQ(SafeArrayToBytes(array), "a\0\xFF"sv);
  EXPECT_EQ(BytesToSafeArray("").vt, VT_EMPTY);
}

TEST(SafeArray, ReadsArraysHoweverTheyArePassed) {
  Variant arrays[] = {BytesToSafeArray("AB"), ScriptArray(Variant(LONG{'A'}), Variant(LONG{0x100 + 'B'}))};
  for (Variant& array : arrays) {
    VARIANT reference = Pointing(VT_BYREF | array.vt, &array.parray);
    EXPECT_EQ(SafeArrayToBytes(array), "AB");
    EXPECT_EQ(SafeArrayToBytes(reference), "AB");
    EXPECT_EQ(SafeArrayToBytes(Pointing(VT_BYREF | VT_VARIANT, &array)), "AB");
    EXPECT_EQ(SafeArrayToBytes(Pointing(VT_BYREF | VT_VARIANT, &reference)), "AB");
    EXPECT_EQ(array.parray->cLocks, 0u);
  }
}

TEST(SafeArray, ReadsTextsAndEmptyValues) {
  EXPECT_EQ(SafeArrayToBytes(Variant(Bstr(L"AB"sv))), "A\0B\0"sv);
  EXPECT_EQ(SafeArrayToBytes(Variant(Bstr())), "");
  EXPECT_EQ(SafeArrayToBytes(NewArray(VT_UI1, {{0, 0}})), "");
}

TEST(SafeArray, RefusesEverythingElse) {
  EXPECT_FALSE(SafeArrayToBytes(Variant()));
  EXPECT_FALSE(SafeArrayToBytes(Variant(LONG{1})));
  EXPECT_FALSE(SafeArrayToBytes(NewArray(VT_I4, {{2, 0}})));
  EXPECT_FALSE(SafeArrayToBytes(NewArray(VT_UI1, {{2, 0}, {3, 0}})));
  EXPECT_FALSE(SafeArrayToBytes(ScriptArray(Variant(LONG{1}), Variant(Bstr(L"2"sv)))));

  SAFEARRAY* unsized = nullptr;
  EXPECT_FALSE(SafeArrayToBytes(Pointing(VT_ARRAY | VT_UI1, nullptr)));
  EXPECT_FALSE(SafeArrayToBytes(Pointing(VT_BYREF | VT_ARRAY | VT_UI1, nullptr)));
  EXPECT_FALSE(SafeArrayToBytes(Pointing(VT_BYREF | VT_ARRAY | VT_UI1, &unsized)));
  EXPECT_FALSE(SafeArrayToBytes(Pointing(VT_BYREF | VT_VARIANT, nullptr)));

  VARIANT loop = Pointing(VT_BYREF | VT_VARIANT, &loop);
  EXPECT_FALSE(SafeArrayToBytes(loop));
}

}  // namespace
