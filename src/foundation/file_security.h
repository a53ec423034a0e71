// Who may open a file that holds secrets (tokens, private keys): a new one is for the current user alone, and one
// that is written anew in place of another keeps the protection that its owner gave the old one.
#pragma once

#include <string>

#include "idl/platform.h"

// Gives the file a protected DACL of one entry: full access for the user of the thread's token (the impersonated
// user where the thread impersonates one). The file may be open in this process without sharing: changing its DACL
// is no access to its data.
bool RestrictToCurrentUser(const std::wstring& path);

// Puts the DACL of the file `from` on the file `to`, protected or inheriting as it was.
bool CopyFileProtection(const std::wstring& from, const std::wstring& to);
