#include "com/registrar.h"

#include <gtest/gtest.h>

#include "com/error.h"
#include "foundation/registry.h"

namespace {

const Registrar registrar(RegistrationScope::User, {{L"MODULE", L"C:\\Ann's 100% {own}\\x.dll"}});

std::optional<std::wstring> Read(const std::wstring& key, const wchar_t* value = L"") {
  return ReadRegistryText(HKEY_CURRENT_USER, (L"Software\\Classes\\RegistrarTest" + key).c_str(), value);
}

TEST(Registrar, ReplacesAndRemovesItsOwnKeysButNotSharedOnes) {
  registrar.Register(L"HKCR { RegistrarTest { Other = s 'theirs' {Mine} { Stale = s old } } }");
  constexpr auto kScript = L"HKCR { NoRemove RegistrarTest { ForceRemove {Mine} { val Path = s 'at %MODULE%' } } }";

  registrar.Register(kScript);
  EXPECT_EQ(Read(L"\\{Mine}", L"Path"), L"at C:\\Ann's 100% {own}\\x.dll");
  EXPECT_EQ(Read(L"\\{Mine}\\Stale"), std::nullopt);

  registrar.Unregister(kScript);
  registrar.Unregister(kScript);
  EXPECT_EQ(Read(L"\\{Mine}", L"Path"), std::nullopt);
  EXPECT_EQ(Read(L"\\Other"), L"theirs");
  registrar.Unregister(L"HKCR { RegistrarTest }");
}

TEST(Registrar, WritesNothingOfAMalformedScript) {
  for (const auto* rest : {L"", L"A = s 'open }", L"A = s '%UNKNOWN%' }", L"ForceRemove '' }", L"A = d 1 }", L"} }"}) {
    EXPECT_THROW(registrar.Register(std::wstring(L"HKCR { RegistrarTest = s x ") + rest), ComError) << rest;
    EXPECT_EQ(Read(L""), std::nullopt);
  }
}

}  // namespace
