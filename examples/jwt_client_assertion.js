// Makes a JWT client assertion (RFC 7523, section 2.2), with which a confidential client authenticates to a token
// endpoint by its private key instead of a client secret (client_assertion_type
// urn:ietf:params:oauth:client-assertion-type:jwt-bearer). It prints the assertion.
//
//   cscript //nologo jwt_client_assertion.js <client id> <token URL> <key.pem>
//   cscript //nologo jwt_client_assertion.js <client id> <token URL> <certificate.pfx> <password>
//
// The key may be a PEM or base64 DER RSA private key; a PFX file brings a certificate with its key.

var args = WScript.Arguments;
if (args.length < 3) {
  WScript.Echo("usage: cscript //nologo jwt_client_assertion.js <client id> <token URL> <key.pem | cert.pfx password>");
  WScript.Quit(2);
}
var clientId = args(0), tokenUrl = args(1), keyFile = args(2);

function fail(text) {
  WScript.Echo("error: " + text);
  WScript.Quit(1);
}

function jsonString(text) {
  return '"' + String(text).replace(/\\/g, "\\\\").replace(/"/g, '\\"') + '"';
}

var json = new ActiveXObject("PelorinObj.SimpleJsonParser.1");
var now = json.GetCurrentIAT();
// A verifier is 32 random bytes in base64url: a fine identifier that no assertion repeats.
var id = new ActiveXObject("PelorinObj.OAuthCodeChallenge.1").Verifier;
if (id == "") fail("the system gave no random numbers");

var header = '{"alg":"RS256","typ":"JWT"}';
var claims = "{" +
    '"aud":' + jsonString(tokenUrl) + "," +
    '"iss":' + jsonString(clientId) + "," +
    '"sub":' + jsonString(clientId) + "," +
    '"jti":' + jsonString(id) + "," +
    '"iat":' + now + ',"nbf":' + now + ',"exp":' + (now + 600) + "}";
var signingInput = json.JwtBase64UrlEncode(header) + "." + json.JwtBase64UrlEncode(claims);

var signature;
if (/\.pfx$/i.test(keyFile)) {
  var certificate = new ActiveXObject("PelorinObj.Certificate.1");
  if (!certificate.LoadPFXFromFile(keyFile, args.length > 3 ? args(3) : "", 0)) {
    fail("cannot load " + keyFile + ": " + certificate.GetLastError());
  }
  signature = json.SignRs256(certificate, signingInput);
} else {
  var file = new ActiveXObject("Scripting.FileSystemObject").OpenTextFile(keyFile, 1);
  var key = file.ReadAll();
  file.Close();
  signature = json.SignRs256WithPrivateKey(key, signingInput);
}
if (!signature) fail("cannot sign with " + keyFile);
WScript.Echo(signingInput + "." + signature);
