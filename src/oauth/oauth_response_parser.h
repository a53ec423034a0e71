// The OAuthResponseParser object: reads the token response of an OAuth 2.0 token endpoint (RFC 6749, section 5.1),
// the user's address from the claims of its tokens, and keeps the tokens in a token file for a later run.
//
// The token file has five CRLF-terminated lines: the user's e-mail address, the refresh token, the access token, the
// lifetime in seconds and the scope. Its last-write time is the time the access token was obtained.
#pragma once

#include <string>

#include "com/dual_object.h"
#include "idl/interfaces.h"

class COAuthResponseParser final : public DualObject<IOAuthResponseParser> {
 public:
  COAuthResponseParser();

  STDMETHODIMP Load(BSTR Input) override;
  STDMETHODIMP get_AccessToken(BSTR* pVal) override;
  STDMETHODIMP put_AccessToken(BSTR newVal) override;
  STDMETHODIMP get_RefreshToken(BSTR* pVal) override;
  STDMETHODIMP put_RefreshToken(BSTR newVal) override;
  STDMETHODIMP get_IdToken(BSTR* pVal) override;
  STDMETHODIMP get_TokenExpiresInSeconds(LONG* pVal) override;
  STDMETHODIMP put_TokenExpiresInSeconds(LONG newVal) override;
  STDMETHODIMP get_EmailInIdToken(BSTR* pVal) override;
  STDMETHODIMP put_EmailInIdToken(BSTR newVal) override;
  STDMETHODIMP get_AccessTokenTimestamp(DATE* pVal) override;
  STDMETHODIMP put_AccessTokenTimestamp(DATE newVal) override;
  STDMETHODIMP get_Scope(BSTR* pVal) override;
  STDMETHODIMP put_Scope(BSTR newVal) override;
  STDMETHODIMP SaveToFile(BSTR tokenFile, VARIANT_BOOL* pVal) override;
  STDMETHODIMP LoadFromFile(BSTR tokenFile, VARIANT_BOOL* pVal) override;

 private:
  void ParseTokenFields();
  void ParseEmailFromIdToken();
  void ParseUserNameFromAccessToken();
  // The user name when it is an address, else the "email" claim of the ID token.
  const std::string& UserEmail() const;
  bool WriteTokenFile(const std::wstring& path) const;

  std::string rawInput_;
  std::string accessToken_;
  std::string refreshToken_;
  std::string idToken_;
  LONG tokenExpiresInSeconds_ = 0;
  std::string idTokenEmail_;
  std::string userName_;
  std::string scope_;
  DATE accessTokenTimestamp_;
};
