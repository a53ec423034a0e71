// Signs a user in with OAuth 2.0 as a native application does (RFC 8252): the authorization-code flow with a proof
// key (RFC 7636), the redirect received on a loopback listener, and the tokens kept in a token file.
//
//   cscript //nologo oauth_sign_in.js <authorize URL> <token URL> <client id> <scope> <token file>
//
// For example, for Microsoft 365 with a client registered for "http://localhost" redirects:
//
//   cscript //nologo oauth_sign_in.js https://login.microsoftonline.com/common/oauth2/v2.0/authorize ^
//     https://login.microsoftonline.com/common/oauth2/v2.0/token <client id> ^
//     "https://outlook.office.com/SMTP.Send offline_access openid email" tokens.txt
//
// The access token then serves as the password of a Mail object whose authentication type is XOAUTH2, and the refresh
// token in the file lets a later run get a new access token without the browser.

var args = WScript.Arguments;
if (args.length != 5) {
  WScript.Echo("usage: cscript //nologo oauth_sign_in.js <authorize URL> <token URL> <client id> <scope> <token file>");
  WScript.Quit(2);
}
var authorizeUrl = args(0), tokenUrl = args(1), clientId = args(2), scope = args(3);
var tokenFile = args(4);

function fail(text) {
  // Some script hosts end an uncaught error with success, so every failure is said and ends the script here.
  WScript.Echo("error: " + text);
  WScript.Quit(1);
}

function queryValues(url) {
  var values = {};
  var query = url.indexOf("?") < 0 ? "" : url.substr(url.indexOf("?") + 1);
  var pairs = query.split("&");
  for (var i = 0; i < pairs.length; i++) {
    var equals = pairs[i].indexOf("=");
    if (equals > 0) {
      values[pairs[i].substr(0, equals)] = decodeURIComponent(pairs[i].substr(equals + 1).replace(/\+/g, " "));
    }
  }
  return values;
}

// The proof key, and an unguessable state that ties the redirect to this sign-in (RFC 6749, section 10.12).
var proof = new ActiveXObject("PelorinObj.OAuthCodeChallenge.1");
var state = new ActiveXObject("PelorinObj.OAuthCodeChallenge.1").Verifier;
if (proof.Verifier == "" || state == "") fail("the system gave no random numbers");

var listener = new ActiveXObject("PelorinObj.HttpListener.1");
if (!listener.Create("127.0.0.1", 0)) fail("cannot listen: " + listener.GetLastError());
var redirectUri = "http://127.0.0.1:" + listener.ListenPort + "/";

var signIn = authorizeUrl + "?response_type=code" +
    "&client_id=" + encodeURIComponent(clientId) +
    "&redirect_uri=" + encodeURIComponent(redirectUri) +
    "&scope=" + encodeURIComponent(scope) +
    "&state=" + state +
    "&code_challenge=" + proof.Challenge +
    "&code_challenge_method=" + proof.ChallengeMethod;
var browser = new ActiveXObject("PelorinObj.BrowserUi.1");
if (!browser.OpenUrl(signIn)) fail("cannot open the browser");

// Five minutes for the user. A browser may open a connection and close it unused; the listener then waits on.
var redirected = "";
for (var second = 0; second < 300 && redirected == ""; second++) {
  if (!listener.GetRequestUrl(1000)) fail("the listener failed: " + listener.GetLastError());
  redirected = listener.RequestUrl;
}
if (redirected == "") fail("nobody signed in");
var answer = queryValues(redirected);
var signedIn = answer.state == state && answer.code;
listener.SendResponse("200", "text/html; charset=utf-8",
    "<!DOCTYPE html><html><body><p>" + (signedIn ? "You are signed in." : "The sign-in failed.") +
    " You may close this window.</p></body></html>");
listener.ClearUrl();
listener.Close();
if (answer.state != state) fail("the redirect does not belong to this sign-in");
if (!answer.code) fail("the sign-in was refused: " + answer.error + " " + (answer.error_description || ""));

// The code is worth nothing without the verifier, which never went through the browser.
var http = new ActiveXObject("MSXML2.ServerXMLHTTP.6.0");
http.open("POST", tokenUrl, false);
http.setRequestHeader("Content-Type", "application/x-www-form-urlencoded");
http.send("grant_type=authorization_code" +
    "&code=" + encodeURIComponent(answer.code) +
    "&redirect_uri=" + encodeURIComponent(redirectUri) +
    "&client_id=" + encodeURIComponent(clientId) +
    "&code_verifier=" + proof.Verifier);
if (http.status != 200) fail("the token endpoint answered " + http.status + ": " + http.responseText);

var tokens = new ActiveXObject("PelorinObj.OAuthResponseParser.1");
tokens.Load(http.responseText);
if (tokens.AccessToken == "") fail("the answer holds no access token");
if (!tokens.SaveToFile(tokenFile)) fail("cannot write " + tokenFile);
WScript.Echo("Signed in as " + tokens.EmailInIdToken + "; the access token lasts " + tokens.TokenExpiresInSeconds +
    " seconds and is kept in " + tokenFile + ".");
