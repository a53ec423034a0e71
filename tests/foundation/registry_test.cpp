#include "foundation/registry.h"

#include <gtest/gtest.h>

namespace {

using namespace std::literals;

class Registry : public testing::Test {
 protected:
  static constexpr wchar_t kKey[] = L"Software\\PelorinObjRegistryTest";

  ~Registry() override { RegDeleteKeyW(HKEY_CURRENT_USER, kKey); }

  // Stores exactly these characters, with no terminator of its own, and reads them back.
  static std::optional<std::wstring> StoreAndRead(const wchar_t* name, DWORD type, std::wstring_view data) {
    const DWORD byteCount = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    EXPECT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, name, type, data.data(), byteCount), ERROR_SUCCESS);
    return ReadRegistryText(HKEY_CURRENT_USER, kKey, name);
  }
};

TEST_F(Registry, ReadsTextsAsStored) {
  EXPECT_EQ(StoreAndRead(L"", REG_SZ, L"default\0"sv), L"default");
  EXPECT_EQ(StoreAndRead(L"Path", REG_EXPAND_SZ, L"%windir%\\a\0"sv), L"%windir%\\a");
  EXPECT_EQ(StoreAndRead(L"Empty", REG_SZ, L""), L"");
  const std::wstring longText(5000, L'x');
  EXPECT_EQ(StoreAndRead(L"Long", REG_SZ, longText), longText);
}

TEST_F(Registry, GivesNothingForOtherTypesAndMissingValues) {
  EXPECT_FALSE(ReadRegistryText(HKEY_CURRENT_USER, kKey, L"Missing"));
  EXPECT_FALSE(StoreAndRead(L"Number", REG_DWORD, L"ab"));
  EXPECT_FALSE(ReadRegistryText(HKEY_CURRENT_USER, kKey, L"Missing"));
}

}  // namespace
