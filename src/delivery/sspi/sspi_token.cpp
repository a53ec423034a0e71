#include "delivery/sspi/sspi_token.h"

#include <vector>

#include "foundation/code_page.h"
#include "foundation/text.h"

SspiIdentity IdentityFromUserName(std::string_view userName, std::string_view password, UINT passwordCodePage) {
  SspiIdentity identity;
  identity.password = password;
  identity.passwordCodePage = passwordCodePage;
  if (EqualsNoCase(userName, "NTLM") && EqualsNoCase(password, "NTLM")) {
    identity.processAccount = true;
    return identity;
  }
  if (const size_t slash = userName.find_first_of("\\/"); slash != std::string_view::npos) {
    identity.domain = userName.substr(0, slash);
    identity.user = userName.substr(slash + 1);
  } else if (const size_t at = userName.find('@'); at != std::string_view::npos) {
    identity.user = userName.substr(0, at);
    identity.domain = userName.substr(at + 1);
  } else {
    identity.user = userName;
  }
  return identity;
}

SspiContext::~SspiContext() {
  if (contextValid) DeleteSecurityContext(&context);
  if (credentialsAcquired) FreeCredentialsHandle(&credentials);
  // The password's copy in the identity is the caller's; nothing of it is kept here.
}

std::optional<ULONG> MaxTokenSize(const std::string& package) {
  PSecPkgInfoA info = nullptr;
  if (QuerySecurityPackageInfoA(const_cast<char*>(package.c_str()), &info) != SEC_E_OK || !info) return std::nullopt;
  const ULONG size = info->cbMaxToken;
  FreeContextBuffer(info);
  return size;
}

bool GenerateSspiToken(SspiContext& context, const SspiIdentity& identity, std::string_view input, std::string& output,
                       bool& done) {
  output.clear();
  done = false;
  if (!context.credentialsAcquired) {
    std::wstring user = MultiByteToWString(identity.user, CP_ACP);
    std::wstring domain = MultiByteToWString(identity.domain, CP_ACP);
    std::wstring password = MultiByteToWString(identity.password, identity.passwordCodePage);
    SEC_WINNT_AUTH_IDENTITY_W authIdentity{};
    authIdentity.User = reinterpret_cast<unsigned short*>(user.data());
    authIdentity.UserLength = static_cast<unsigned long>(user.size());
    authIdentity.Domain = reinterpret_cast<unsigned short*>(domain.data());
    authIdentity.DomainLength = static_cast<unsigned long>(domain.size());
    authIdentity.Password = reinterpret_cast<unsigned short*>(password.data());
    authIdentity.PasswordLength = static_cast<unsigned long>(password.size());
    authIdentity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    std::wstring package = MultiByteToWString(context.Package(), CP_ACP);
    const SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, package.data(), SECPKG_CRED_OUTBOUND, nullptr,
                                                             identity.processAccount ? nullptr : &authIdentity, nullptr,
                                                             nullptr, &context.credentials, nullptr);
    SecureZeroMemory(password.data(), password.size() * sizeof password[0]);
    if (status != SEC_E_OK) return false;
    context.credentialsAcquired = true;
  }

  const std::optional<ULONG> maxToken = MaxTokenSize(context.Package());
  if (!maxToken) return false;
  std::vector<char> token(*maxToken + 1);
  SecBuffer outBuffer{*maxToken, SECBUFFER_TOKEN, token.data()};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
  std::string inputCopy(input);
  SecBuffer inBuffer{static_cast<ULONG>(inputCopy.size()), SECBUFFER_TOKEN, inputCopy.data()};
  SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
  ULONG attributes = 0;
  SECURITY_STATUS status = InitializeSecurityContextA(
      &context.credentials, context.haveContext ? &context.context : nullptr, nullptr, 0, 0, SECURITY_NATIVE_DREP,
      context.haveContext ? &inDesc : nullptr, 0, &context.context, &outDesc, &attributes, nullptr);
  if (status < 0) return false;
  context.contextValid = true;
  if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE) {
    const SECURITY_STATUS completed = CompleteAuthToken(&context.context, &outDesc);
    if (completed < 0) return false;
    status = status == SEC_I_COMPLETE_AND_CONTINUE ? SEC_I_CONTINUE_NEEDED : completed;
  }
  output.assign(token.data(), outBuffer.cbBuffer);
  context.haveContext = true;
  done = status != SEC_I_CONTINUE_NEEDED && status != SEC_I_COMPLETE_AND_CONTINUE;
  return true;
}
