// These tests change the registration that all others rely on, so they run alone and put it back.

#include <gtest/gtest.h>

#include <filesystem>

#include "com/module.h"
#include "foundation/registry.h"
#include "support/client.h"

namespace {

const std::wstring dll = std::filesystem::path(ThisModulePath()).replace_filename("PelorinObj.dll");

bool Regsvr32(const std::wstring& switches) {
  std::wstring command = L"regsvr32 /s " + switches + L" \"" + dll + L'"';
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child;
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
    return false;
  }
  const UniqueKernelHandle process(child.hProcess), thread(child.hThread);
  DWORD status = 1;
  WaitForSingleObject(process.Get(), INFINITE);
  return GetExitCodeProcess(process.Get(), &status) && status == 0;
}

std::optional<std::wstring> Read(HKEY hive, const std::wstring& key, const wchar_t* value = L"") {
  return ReadRegistryText(hive, (L"Software\\Classes\\" + key).c_str(), value);
}

bool IsRegisteredIn(HKEY hive) { return Read(hive, L"AppID\\PelorinObj.DLL", L"AppID") == kAppId; }

bool IsTypeLibraryRegistered() {
  Bstr path;
  return SUCCEEDED(QueryPathOfRegTypeLib(LIBID_PelorinObjLib, 1, 0, LOCALE_NEUTRAL, path.Put()));
}

class Registration : public testing::Test {
  void SetUp() override { ASSERT_TRUE(Regsvr32(L"/u")); }
  void TearDown() override { ASSERT_TRUE(Regsvr32(L"")); }
};

TEST_F(Registration, ComesAndGoesForTheMachine) {
  for (const auto* switches : {L"", L"/n /i:users"}) {
    EXPECT_FALSE(IsRegisteredIn(HKEY_LOCAL_MACHINE));
    EXPECT_FALSE(IsTypeLibraryRegistered());
    ASSERT_TRUE(Regsvr32(switches));
    EXPECT_TRUE(IsRegisteredIn(HKEY_LOCAL_MACHINE));
    EXPECT_FALSE(IsRegisteredIn(HKEY_CURRENT_USER));
    EXPECT_TRUE(IsTypeLibraryRegistered());
    ASSERT_TRUE(Regsvr32(L"/u"));
  }
}

TEST_F(Registration, ComesAndGoesForTheUser) {
  ASSERT_TRUE(Regsvr32(L"/n /i:USER"));
  EXPECT_TRUE(IsRegisteredIn(HKEY_CURRENT_USER));
  EXPECT_FALSE(IsRegisteredIn(HKEY_LOCAL_MACHINE));
  EXPECT_TRUE(IsTypeLibraryRegistered());

  ASSERT_TRUE(Regsvr32(L"/u /n /i:user"));
  EXPECT_FALSE(IsRegisteredIn(HKEY_CURRENT_USER));
  EXPECT_FALSE(IsTypeLibraryRegistered());
}

}  // namespace
