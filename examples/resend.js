// Reads a saved message back, changes its subject and recipients, and sends it again.
//
//   cscript //nologo resend.js <message.eml> <new recipient> <server> <port>
//
// The bodies, attachments and inline pictures of the message stay as they were.

var args = WScript.Arguments;
if (args.length < 4) {
  WScript.Echo("usage: cscript //nologo resend.js <message.eml> <new recipient> <server> <port>");
  WScript.Quit(2);
}

var mail = new ActiveXObject("PelorinObj.Mail.1");
if (mail.LoadMessage(args(0)) != 0) fail("LoadMessage");
WScript.Echo("Loaded \"" + mail.Subject + "\" from " + mail.FromAddr + " with " + mail.AttachmentCount + " parts.");

// The message goes to the new recipient alone, and says that it was passed on.
mail.ClearRecipient();
mail.AddRecipient("", args(1), 0);
mail.Subject = "Fwd: " + mail.Subject;

mail.ServerAddr = args(2);
mail.ServerPort = parseInt(args(3), 10);
if (mail.SendMail() != 0) fail("SendMail");
WScript.Echo("Sent.");

function fail(step) {
  WScript.Echo(step + " failed: " + mail.GetLastErrDescription());
  WScript.Quit(1);
}
