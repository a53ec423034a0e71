// Sends one message with an HTML body, an inline picture and an attachment, and keeps a copy as an .eml file.
//
//   cscript //nologo send.js <server> <port> <log file> <copy.eml>
//
// Run it from this folder: the picture and the attachment are found beside it.

var args = WScript.Arguments;
if (args.length < 4) {
  WScript.Echo("usage: cscript //nologo send.js <server> <port> <log file> <copy.eml>");
  WScript.Quit(2);
}

var mail = new ActiveXObject("PelorinObj.Mail.1");
mail.ServerAddr = args(0);
mail.ServerPort = parseInt(args(1), 10);
mail.LogFileName = args(2);

mail.Charset = "utf-8";
mail.From = "Ann Example <ann@example.com>";
mail.AddRecipient("Bob Example", "bob@example.net", 0);
mail.Subject = "Caf\u00e9 menu \u2013 this week";

// The inline picture is named in the HTML by the Content-ID that AddInline returns.
var picture = mail.AddInline("files\\logo.png");
if (!picture) fail("AddInline");
mail.BodyFormat = 1;
mail.BodyText = "<html><body><p><img src=\"cid:" + picture + "\"></p>" +
    "<h1>Caf\u00e9 du Coin</h1><p>This week's menu is attached.</p></body></html>";
mail.AltBody = "Caf\u00e9 du Coin\r\n\r\nThis week's menu is attached.";
if (mail.AddAttachment("files\\menu.txt") != 0) fail("AddAttachment");

if (mail.SaveMail(args(3)) != 0) fail("SaveMail");
if (mail.SendMail() != 0) fail("SendMail");
WScript.Echo("Sent.");

function fail(step) {
  WScript.Echo(step + " failed: " + mail.GetLastErrDescription());
  WScript.Quit(1);
}
