#include "oauth/oauth_code_challenge.h"

#include <optional>

#include "foundation/base64.h"
#include "foundation/digest.h"
#include "security/hash_signer.h"

namespace {

// 32 random octets make a verifier of 43 characters (RFC 7636, section 4.1).
constexpr size_t kVerifierBytes = 32;
constexpr size_t kSha256Size = 32;

}  // namespace

std::string COAuthCodeChallenge::ToBase64Url(std::string_view bytes) { return Base64UrlEncode(bytes); }

void COAuthCodeChallenge::Generate() {
  challengeMethod_.clear();
  challenge_.clear();
  verifier_.clear();
  // Without the system's generator there is no verifier: one that an attacker could guess would defeat its purpose.
  const std::optional<std::string> random = RandomBytes(kVerifierBytes);
  if (!random) return;
  verifier_ = ToBase64Url(*random);

  CHashSigner hasher;
  std::optional<std::string> digest;
  if (hasher.InitHash(CALG_SHA_256) && hasher.HashData(verifier_)) digest = hasher.GetHashValue();
  if (digest && digest->size() >= kSha256Size) {
    challengeMethod_ = "S256";
    challenge_ = ToBase64Url(std::string_view(*digest).substr(0, kSha256Size));
  } else {
    // What RFC 7636, section 4.2, allows when S256 cannot be made.
    challengeMethod_ = "plain";
    challenge_ = verifier_;
  }
}

STDMETHODIMP COAuthCodeChallenge::Reset() {
  return Guard([this] { Generate(); });
}

STDMETHODIMP COAuthCodeChallenge::get_Challenge(BSTR* pVal) { return ReturnText(pVal, challenge_, CP_UTF8); }

STDMETHODIMP COAuthCodeChallenge::get_Verifier(BSTR* pVal) { return ReturnText(pVal, verifier_, CP_UTF8); }

STDMETHODIMP COAuthCodeChallenge::get_ChallengeMethod(BSTR* pVal) {
  return ReturnText(pVal, challengeMethod_, CP_UTF8);
}
