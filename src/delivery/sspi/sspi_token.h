// Tokens of the system's challenge-response packages (NTLM, MSN) for SMTP AUTH and the HTTP proxy: one context
// record per exchange, which releases what the package gave it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "idl/platform.h"

#define SECURITY_WIN32
#include <security.h>

// Who logs in. "domain\user", "domain/user" and "user@domain" name a domain; both texts "NTLM" (any case) stand for
// the account that the process runs under.
// The user and the domain are in the ANSI code page, the password in `passwordCodePage`; the package gets them all
// as UTF-16, so that a password outside ASCII is the one the user gave.
struct SspiIdentity {
  std::string user;
  std::string domain;
  std::string password;
  UINT passwordCodePage = CP_UTF8;
  bool processAccount = false;
};

SspiIdentity IdentityFromUserName(std::string_view userName, std::string_view password,
                                  UINT passwordCodePage = CP_UTF8);

class SspiContext {
 public:
  explicit SspiContext(std::string package) : package_(std::move(package)) {}
  SspiContext(const SspiContext&) = delete;
  SspiContext& operator=(const SspiContext&) = delete;
  ~SspiContext();

  const std::string& Package() const { return package_; }

  bool haveContext = false;
  bool credentialsAcquired = false;
  bool contextValid = false;
  CredHandle credentials{};
  CtxtHandle context{};

 private:
  std::string package_;
};

// The package's largest token; nothing when the system has no such package.
std::optional<ULONG> MaxTokenSize(const std::string& package);

// The next token of the exchange: the first without input, then one for each challenge. `done` says that the
// package expects no further challenge.
bool GenerateSspiToken(SspiContext& context, const SspiIdentity& identity, std::string_view input, std::string& output,
                       bool& done);
