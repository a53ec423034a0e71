// Runs registration scripts (.rgs), which describe keys below HKEY_CLASSES_ROOT:
//
//   script = "HKCR" "{" entry* "}"
//   entry  = ["NoRemove" | "ForceRemove"] name ["=" "s" text] ["{" entry* "}"]
//          | "val" name "=" "s" text
//
// Names and texts may stand in single quotes, and may hold variables written as %NAME%.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "idl/platform.h"

enum class RegistrationScope { Machine, User };

// Its operations stop at the first failure and throw ComError.
class Registrar {
 public:
  using Variables = std::map<std::wstring, std::wstring, std::less<>>;

  Registrar(RegistrationScope scope, Variables variables) : scope_(scope), variables_(std::move(variables)) {}

  // Writes the script's keys and values. A ForceRemove key is deleted first.
  void Register(std::wstring_view script) const;
  // Deletes the script's keys, except those marked NoRemove.
  void Unregister(std::wstring_view script) const;

 private:
  RegistrationScope scope_;
  Variables variables_;
};

// The script kept in this module's "REGISTRY" resource `id`. Throws ComError.
std::wstring LoadRegistrationScript(WORD id);
