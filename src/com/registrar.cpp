/*
 * Writes or removes the registry keys that a registration script describes. ScriptParser turns the
 * whole text into a tree of keys, with variables already filled in, and WriteKeys or RemoveKeys
 * then walks that tree from the root chosen by the scope. Each level works with full paths from
 * the predefined key, carried in a Place. Failures come out as ComError.
 */
#include "com/registrar.h"

#include <vector>

#include "com/error.h"
#include "com/module.h"
#include "foundation/code_page.h"
#include "foundation/handles.h"

namespace {

constexpr std::wstring_view kBlanks = L" \t\r\n";

// Register deletes an `Always` key before writing it anew. Unregister deletes both `Always` and
// `OnUnregister` keys with all their contents, but keeps a `Never` key and goes on to its subkeys.
enum class Removal { OnUnregister, Never, Always };

struct Value {
  std::wstring name;  // Empty for the key's default value.
  std::wstring text;
};

struct Key {
  std::wstring name;
  Removal removal = Removal::OnUnregister;
  std::vector<Value> values;
  std::vector<Key> subkeys;
};

class ScriptParser {
 public:
  ScriptParser(std::wstring_view script, const Registrar::Variables& variables)
      : rest_(script), variables_(variables) {}

  std::vector<Key> Parse() {
    Key root;
    Require(Accept(L"HKCR") && Accept(L"{"));
    ParseEntries(root);
    // Text after the closing brace makes the script invalid.
    Require(PeekToken().empty());
    return std::move(root.subkeys);
  }

 private:
  static void Require(bool condition) {
    if (!condition) throw ComError(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  }

  void ParseEntries(Key& parent) {
    // At the end of the script no token is left, so TakeText throws and the loop cannot run on.
    while (!Accept(L"}")) {
      if (Accept(L"val")) {
        std::wstring name = TakeText();
        Require(Accept(L"=") && Accept(L"s"));
        parent.values.push_back({std::move(name), TakeText()});
      } else {
        parent.subkeys.push_back(ParseKey());
      }
    }
  }

  Key ParseKey() {
    Key key;
    if (Accept(L"NoRemove")) key.removal = Removal::Never;
    if (Accept(L"ForceRemove")) key.removal = Removal::Always;
    key.name = TakeText();
    // An empty name would stand for the parent, and removing the key would take that with it.
    Require(!key.name.empty());
    if (Accept(L"=")) {
      Require(Accept(L"s"));
      key.values.push_back({L"", TakeText()});
    }
    if (Accept(L"{")) ParseEntries(key);
    return key;
  }

  // The next token, with its quotes if it has any; empty at the end of the script.
  std::wstring_view PeekToken() {
    // With only blanks left the search gives npos, which `min` turns into the remaining length, so
    // the token is empty.
    rest_.remove_prefix(std::min(rest_.find_first_not_of(kBlanks), rest_.size()));
    // Only blanks end an unquoted token, so a brace must stand apart: `Name{` is one token.
    if (!rest_.starts_with(L'\'')) return rest_.substr(0, rest_.find_first_of(kBlanks));
    const size_t closingQuote = rest_.find(L'\'', 1);
    Require(closingQuote != rest_.npos);
    return rest_.substr(0, closingQuote + 1);
  }

  bool Accept(std::wstring_view keyword) {
    // A quoted token still has its quotes here and matches no keyword, so `'val'` can name a key.
    if (PeekToken() != keyword) return false;
    rest_.remove_prefix(keyword.size());
    return true;
  }

  std::wstring TakeText() {
    const std::wstring_view token = PeekToken();
    Require(!token.empty());
    rest_.remove_prefix(token.size());
    return Expand(token.starts_with(L'\'') ? token.substr(1, token.size() - 2) : token);
  }

  // Variables are put in after the script has been cut into tokens, so a quote in the DLL's path does no harm.
  std::wstring Expand(std::wstring_view text) const {
    std::wstring expanded;
    // For X = C, `a%X%b` becomes `aCb`. The inserted text is not searched again, so a percent sign
    // in a value stays as it is.
    for (size_t open; (open = text.find(L'%')) != text.npos;) {
      const size_t close = text.find(L'%', open + 1);
      Require(close != text.npos);
      const auto variable = variables_.find(text.substr(open + 1, close - open - 1));
      Require(variable != variables_.end());
      expanded.append(text.substr(0, open)).append(variable->second);
      text.remove_prefix(close + 1);
    }
    return expanded.append(text);
  }

  std::wstring_view rest_;
  const Registrar::Variables& variables_;
};

// Where a key lies: a predefined key, and the path from there with its closing backslash.
struct Place {
  HKEY hive;
  std::wstring path;

  // From `Software\Classes\`, the key `CLSID` leads to `Software\Classes\CLSID\`.
  Place Inside(const Key& key) const { return {hive, path + key.name + L'\\'}; }
};

Place ClassesRoot(RegistrationScope scope) {
  if (scope == RegistrationScope::User) return {HKEY_CURRENT_USER, L"Software\\Classes\\"};
  return {HKEY_CLASSES_ROOT, L""};
}

void Check(LSTATUS status) { ThrowIfFailed(HRESULT_FROM_WIN32(status)); }

void DeleteKey(const Place& place, const Key& key) {
  const LSTATUS status = RegDeleteTreeW(place.hive, (place.path + key.name).c_str());
  // A key that is already gone counts as deleted, so unregistering can be repeated and a first
  // registration can meet an `Always` key.
  if (status != ERROR_FILE_NOT_FOUND && status != ERROR_PATH_NOT_FOUND) Check(status);
}

void WriteKeys(const Place& place, const std::vector<Key>& keys) {
  for (const Key& key : keys) {
    if (key.removal == Removal::Always) DeleteKey(place, key);
    UniqueRegistryKey handle;
    // The right to set values is enough, because subkeys are created by path from the predefined
    // key and not through this handle.
    Check(RegCreateKeyExW(place.hive, (place.path + key.name).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_SET_VALUE, nullptr, handle.Put(), nullptr));
    for (const auto& [name, text] : key.values) {
      // The size is in bytes and includes the terminating null: `abc` takes (3 + 1) * 2 = 8.
      Check(RegSetValueExW(handle.Get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))));
    }
    WriteKeys(place.Inside(key), key.subkeys);
  }
}

void RemoveKeys(const Place& place, const std::vector<Key>& keys) {
  for (const Key& key : keys) {
    if (key.removal == Removal::Never) {
      RemoveKeys(place.Inside(key), key.subkeys);
    } else {
      DeleteKey(place, key);
    }
  }
}

}  // namespace

void Registrar::Register(std::wstring_view script) const {
  // The script is parsed completely before the first write, so a malformed one throws with the
  // registry unchanged.
  WriteKeys(ClassesRoot(scope_), ScriptParser(script, variables_).Parse());
}

void Registrar::Unregister(std::wstring_view script) const {
  RemoveKeys(ClassesRoot(scope_), ScriptParser(script, variables_).Parse());
}

std::wstring LoadRegistrationScript(WORD id) {
  const HRSRC resource = FindResourceW(ThisModule(), MAKEINTRESOURCEW(id), L"REGISTRY");
  const HGLOBAL data = resource ? LoadResource(ThisModule(), resource) : nullptr;
  if (!data) throw ComError(HRESULT_FROM_WIN32(GetLastError()));
  // The resource is not taken to end in a null; its length comes from SizeofResource.
  return MultiByteToWString({static_cast<const char*>(LockResource(data)), SizeofResource(ThisModule(), resource)},
                            CP_UTF8);
}
