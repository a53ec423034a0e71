// The OAuthCodeChallenge object: the proof key of an OAuth 2.0 authorization-code request (RFC 7636, PKCE). The client
// keeps the verifier for its token request and puts the challenge and its method into the authorization URL.
#pragma once

#include <string>
#include <string_view>

#include "com/dual_object.h"
#include "idl/interfaces.h"

class COAuthCodeChallenge final : public DualObject<IOAuthCodeChallenge> {
 public:
  COAuthCodeChallenge() { Generate(); }

  STDMETHODIMP Reset() override;
  STDMETHODIMP get_Challenge(BSTR* pVal) override;
  STDMETHODIMP get_Verifier(BSTR* pVal) override;
  STDMETHODIMP get_ChallengeMethod(BSTR* pVal) override;

  static std::string ToBase64Url(std::string_view bytes);

 private:
  // A new pair. When the system's random generator fails, all three texts stay empty.
  void Generate();

  std::string challengeMethod_;
  std::string challenge_;
  std::string verifier_;
};
