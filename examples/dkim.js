// Signs a message with DKIM and saves it as an .eml file; prints the DNS record that receivers look the key up in.
//
//   cscript //nologo dkim.js <domain> <selector> <private key .pem> <message.eml> [settings.json]
//
// The settings can be saved as JSON (the last argument) and loaded again with DkimConfig.LoadFromFile. To send the
// message instead, set ServerAddr and call SendMail in place of SaveMail.

var args = WScript.Arguments;
if (args.length < 4) {
  WScript.Echo("usage: cscript //nologo dkim.js <domain> <selector> <private key .pem> <message.eml> [settings.json]");
  WScript.Quit(2);
}

function fail(what, detail) {
  WScript.Echo("error: " + what + (detail ? ": " + detail : ""));
  WScript.Quit(1);
}

var files = new ActiveXObject("Scripting.FileSystemObject");
var dkim = new ActiveXObject("PelorinObj.DkimConfig.1");
dkim.Domain = args(0);
dkim.Selector = args(1);
dkim.PrivateKey = files.OpenTextFile(args(2)).ReadAll();
dkim.HeadersToSign = "from,to,subject,date,message-id,mime-version,content-type";
dkim.CanonAlgorithm = 0;    // relaxed
dkim.RsaHashAlgorithm = 1;  // SHA-256
if (!dkim.PublicKey) fail("PrivateKey", "not an RSA key");
if (args.length > 4 && !dkim.SaveToFile(args(4), true)) fail("SaveToFile");

var mail = new ActiveXObject("PelorinObj.Mail.1");
mail.From = "Ann Example <ann@" + args(0) + ">";
mail.AddRecipient("Bob Example", "bob@example.net", 0);
mail.Subject = "Signed by my domain";
mail.BodyText = "The receiver checks this text against the key in the DNS record below.";
mail.DkimSignerConfig = dkim;

if (mail.SaveMail(args(3)) != 0) fail("SaveMail", mail.GetLastErrDescription());
WScript.Echo(args(1) + "._domainkey." + args(0) + " TXT \"v=DKIM1; k=rsa; p=" + dkim.PublicKey + "\"");
