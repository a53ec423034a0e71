/*
 * Replaces the DACL of a file named by its path, either with a single entry for the current user
 * or with a copy of another file's DACL. Both ways end in SetDacl, which returns its status
 * instead of setting the last error, so the callers store a failure there themselves.
 */
#include "foundation/file_security.h"

#include <aclapi.h>

#include <vector>

#include "foundation/handles.h"

namespace {

// The TOKEN_USER of the thread's token, or of the process's when the thread has none of its own.
std::vector<char> CurrentTokenUser() {
  HANDLE token = nullptr;
  // TRUE has the access to the token checked against the process's identity, so a thread that
  // impersonates a user with few rights can still open its own token.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)
      && !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return {};
  }
  const UniqueKernelHandle owned(token);
  DWORD size = 0;
  // This call is meant to fail: it only reports the size, which covers the TOKEN_USER and the SID
  // stored behind it.
  GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<char> user(size);
  if (!GetTokenInformation(token, ::TokenUser, user.data(), size, &size)) return {};
  return user;
}

// SetNamedSecurityInfoW takes the path as writable text and leaves it as it was.
DWORD SetDacl(const std::wstring& path, SECURITY_INFORMATION what, PACL dacl) {
  std::wstring copy = path;
  return SetNamedSecurityInfoW(copy.data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
}

}  // namespace

bool RestrictToCurrentUser(const std::wstring& path) {
  const std::vector<char> user = CurrentTokenUser();
  if (user.empty()) return false;
  // The SID lies inside `user`, so that vector must live until the entry has been added.
  PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  // ACCESS_ALLOWED_ACE already counts the first four bytes of the SID, so this is slightly roomy:
  // a 28-byte SID gives 8 + 12 + 28 = 48 where 44 would do.
  const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
  std::vector<char> acl(aclSize);
  PACL dacl = reinterpret_cast<PACL>(acl.data());
  if (!InitializeAcl(dacl, aclSize, ACL_REVISION) || !AddAccessAllowedAce(dacl, ACL_REVISION, FILE_ALL_ACCESS, sid)) {
    return false;
  }
  // Without the protected flag, the inheritable entries of the folder would be added to this one.
  const DWORD status = SetDacl(path, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, dacl);
  if (status != ERROR_SUCCESS) SetLastError(status);
  return status == ERROR_SUCCESS;
}

bool CopyFileProtection(const std::wstring& from, const std::wstring& to) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD status = GetNamedSecurityInfoW(from.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                       nullptr, &descriptor);
  if (status == ERROR_SUCCESS) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const bool isProtected =
        GetSecurityDescriptorControl(descriptor, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
    status = SetDacl(to,
                     DACL_SECURITY_INFORMATION
                         | (isProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION),
                     dacl);
    // `dacl` points into the descriptor, so it can be freed only after SetDacl has used it.
    LocalFree(descriptor);
  }
  if (status != ERROR_SUCCESS) SetLastError(status);
  return status == ERROR_SUCCESS;
}
