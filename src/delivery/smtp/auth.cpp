// SMTP AUTH (RFC 4954): the mechanism from AuthType or from what the server offers, then one exchange. Every line
// that carries a password or a token, in clear or in base64, goes out as a secret line and is masked in the log.
#include <array>
#include <cstdint>

#include "delivery/session.h"
#include "delivery/smtp/auth.h"
#include "delivery/sspi/sspi_token.h"
#include "foundation/base64.h"
#include "foundation/digest.h"
#include "foundation/format.h"
#include "foundation/text.h"

namespace {

enum class AuthMechanism : int32_t {
  Automatic = -1,
  Login = 0,
  Ntlm = 1,
  CramMd5 = 2,
  Plain = 3,
  Msn = 4,
  XOAuth2 = 5
};

constexpr std::string_view kNoMechanism = "500 no supported authentication marshal found!";

// The order in which an offered mechanism is chosen when AuthType leaves it open.
constexpr struct {
  std::string_view name;
  AuthMechanism mechanism;
} kAutomaticOrder[] = {
    {"Login", AuthMechanism::Login}, {"Plain", AuthMechanism::Plain},     {"CRAM-MD5", AuthMechanism::CramMd5},
    {"NTLM", AuthMechanism::Ntlm},   {"XOAUTH2", AuthMechanism::XOAuth2},
};

std::string Base64Line(std::string_view bytes) { return Base64Encode(bytes) + "\r\n"; }

std::string HexDigits(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes)
    hex.append({kDigits[c >> 4], kDigits[c & 15]});
  return hex;
}

}  // namespace

std::optional<std::string> Md5Hash(std::string_view first, std::string_view second) {
  const std::optional<std::string> hex = HashToHex(std::string(first).append(second), DigestAlgorithm::Md5);
  if (!hex || hex->size() != 32) return std::nullopt;
  std::string digest;
  for (size_t i = 0; i < hex->size(); i += 2)
    digest += static_cast<char>(std::stoi(hex->substr(i, 2), nullptr, 16));
  return digest;
}

// RFC 2104 with MD5 and blocks of 64 bytes.
std::optional<std::string> HmacMd5(std::string_view text, std::string_view key) {
  constexpr size_t kBlock = 64;
  std::string keyBytes(key);
  if (keyBytes.size() > kBlock) {
    const std::optional<std::string> shortened = Md5Hash(keyBytes, {});
    if (!shortened) return std::nullopt;
    keyBytes = *shortened;
  }
  keyBytes.resize(kBlock, '\0');
  std::string inner(kBlock, '\0');
  std::string outer(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(keyBytes[i] ^ 0x36);
    outer[i] = static_cast<char>(keyBytes[i] ^ 0x5c);
  }
  const std::optional<std::string> innerDigest = Md5Hash(inner, text);
  if (!innerDigest) return std::nullopt;
  return Md5Hash(outer, *innerDigest);
}

bool CSmtp::Authenticate() {
  if (UserName.empty() || Password.empty()) {
    authenticatedUser_.clear();
    return true;
  }
  authenticatedUser_ = UserName;
  if (!HasCapability("AUTH")) {
    errorText_ = kNoMechanism;
    return false;
  }

  auto mechanism = static_cast<AuthMechanism>(AuthType);
  if (mechanism == AuthMechanism::Automatic) {
    bool found = false;
    for (const auto& candidate : kAutomaticOrder) {
      if (HasAuthMechanism(candidate.name)) {
        mechanism = candidate.mechanism;
        found = true;
        break;
      }
    }
    if (!found) {
      errorText_ = kNoMechanism;
      return false;
    }
  }

  bool done = false;
  switch (mechanism) {
    case AuthMechanism::Login: done = AuthLogin(); break;
    case AuthMechanism::Plain: done = AuthPlain(); break;
    case AuthMechanism::CramMd5: done = AuthCramMd5(); break;
    case AuthMechanism::Ntlm: done = AuthNtlm(false); break;
    case AuthMechanism::Msn: done = AuthNtlm(true); break;
    case AuthMechanism::XOAuth2: done = AuthXOAuth2(); break;
    default: errorText_ = kNoMechanism; return false;
  }
  if (!done) return false;
  FireAuthenticated();
  return true;
}

bool CSmtp::AuthLogin() {
  // The texts of the server's 334 challenges say only "Username:" and "Password:", so they are not examined.
  return SendCommand("AUTH LOGIN\r\n") && ExpectReply('3') && SendCommand(Base64Line(UserName)) && ExpectReply('3')
         && SendSecretLine(Base64Line(Password)) && ExpectReply('2');
}

bool CSmtp::AuthPlain() {
  // The whole password goes, however long: a cut one could only be refused, and the caller's setting stays as set.
  std::string response;
  response.append(1, '\0').append(UserName).append(1, '\0').append(Password);
  const std::string line = Base64Line(response);
  SecureZeroMemory(response.data(), response.size());
  return SendCommand("AUTH PLAIN\r\n") && ExpectReply('3') && SendSecretLine(line) && ExpectReply('2');
}

bool CSmtp::AuthCramMd5() {
  SmtpReply reply;
  if (!SendCommand("AUTH CRAM-MD5\r\n") || !ReadResponseExpect('3', reply)) return false;
  const size_t blank = reply.text.find(' ');
  if (blank == std::string::npos) {
    SetServerSays(reply);
    return false;
  }
  // RFC 2195: the challenge is base64 after "334 ", and the answer is the user, a blank and the keyed digest.
  const std::string challenge = Base64Decode(Trimmed(std::string_view(reply.text).substr(blank + 1), " \r\n\t"));
  const std::optional<std::string> digest = HmacMd5(challenge, Password);
  if (!digest) {
    errorText_ = "can't hash data";
    return false;
  }
  const std::string line = Base64Line(UserName + " " + HexDigits(*digest));
  errorText_ = "socket error";
  // The digest is keyed with the password: beside the challenge in the log, it would let the password be guessed
  // offline.
  return SendSecretLine(line) && ExpectReply('2');
}

bool CSmtp::AuthXOAuth2() {
  // The token goes on the command line itself; a 334 here is the server's error report, which ends the exchange.
  std::string response = "user=" + UserName + "\x01" "auth=Bearer " + Password + "\x01\x01";
  const std::string line = "AUTH XOAUTH2 " + Base64Line(response);
  SecureZeroMemory(response.data(), response.size());
  return SendSecretLine(line) && ExpectReply('2');
}

bool CSmtp::AuthNtlm(bool msn) {
  const std::string package = msn ? "MSN" : "NTLM";
  if (!SendCommand(msn ? "AUTH MSN\r\n" : "AUTH NTLM\r\n") || !ExpectReply('3')) return false;
  if (!MaxTokenSize(package)) {
    errorText_ = "Failed to query NTLM Package!";
    return false;
  }
  SspiIdentity identity = IdentityFromUserName(UserName, Password);
  const ScopeExit forgetPassword([&] { SecureZeroMemory(identity.password.data(), identity.password.size()); });
  SspiContext context(package);

  std::string token;
  bool done = false;
  if (!GenerateSspiToken(context, identity, {}, token, done)) {
    errorText_ = "Failed to generate client context!";
    return false;
  }
  SmtpReply reply;
  if (!SendCommand(Base64Line(token)) || !ReadResponseExpect('3', reply)) return false;

  const size_t blank = reply.text.find(' ');
  const std::string_view challengeText =
      blank == std::string::npos ? std::string_view() : Trimmed(std::string_view(reply.text).substr(blank + 1));
  if (challengeText.empty()) {
    errorText_ = reply.text;
    return false;
  }
  if (!GenerateSspiToken(context, identity, Base64Decode(challengeText), token, done)) {
    errorText_ = "Failed to generate final  client context!";
    return false;
  }
  // The answer to the challenge is derived from the password, so the log does not keep it.
  return SendSecretLine(Base64Line(token)) && ExpectReply('2');
}
