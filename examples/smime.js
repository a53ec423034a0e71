// Signs a message with the key of a PFX file and encrypts it for a recipient's certificate, then saves it as an
// .eml file, which any S/MIME reader can open.
//
//   cscript //nologo smime.js <signer.pfx> <password> <recipient.cer> <message.eml>
//
// To send it instead, set ServerAddr (and ServerPort, UserName, Password) and call SendMail in place of SaveMail.

var args = WScript.Arguments;
if (args.length < 4) {
  WScript.Echo("usage: cscript //nologo smime.js <signer.pfx> <password> <recipient.cer> <message.eml>");
  WScript.Quit(2);
}

function fail(what, detail) {
  WScript.Echo("error: " + what + (detail ? ": " + detail : ""));
  WScript.Quit(1);
}

var mail = new ActiveXObject("PelorinObj.Mail.1");
mail.From = "Ann Example <ann@example.com>";
mail.AddRecipient("Bob Example", "bob@example.net", 0);
mail.Subject = "Signed and sealed";
mail.BodyText = "Only Bob can read this, and he can tell that Ann wrote it.";

// The signer: a certificate with its private key. The other certificates of the file travel with the signature.
var signer = mail.SignerCert;
if (!signer.LoadPFXFromFile(args(0), args(1), 0)) fail("LoadPFXFromFile", signer.GetLastError());
mail.SignatureHashAlgorithm = 1;        // SHA-256
mail.SignatureEncryptionAlgorithm = 1;  // RSASSA-PSS

// Each recipient's certificate; no private key is needed for encrypting.
var recipient = new ActiveXObject("PelorinObj.Certificate.1");
if (!recipient.LoadCertFromFile(args(2))) fail("LoadCertFromFile", recipient.GetLastError());
mail.RecipientsCerts.Add(recipient);
mail.EncryptionAlgorithm = 6;  // AES-256
mail.OaepHashAlgorithm = 1;    // RSAES-OAEP with SHA-256

if (mail.SaveMail(args(3)) != 0) fail("SaveMail", mail.GetLastErrDescription());
WScript.Echo("saved " + args(3) + ", signed by " + signer.Subject);
