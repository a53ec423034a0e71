// Sends one message through the Gmail API or Microsoft Graph with an OAuth access token, in place of SMTP.
//
//   cscript //nologo mail_api.js gmail|graph <access token> <from> <to> [server]
//
// The token must allow sending mail for <from> (Gmail: the gmail.send scope; Graph: Mail.Send). Without [server] the
// message goes to the service's own endpoint.

var args = WScript.Arguments;
if (args.length < 4 || (args(0) != "gmail" && args(0) != "graph")) {
  WScript.Echo("usage: cscript //nologo mail_api.js gmail|graph <access token> <from> <to> [server]");
  WScript.Quit(2);
}

var mail = new ActiveXObject("PelorinObj.Mail.1");
mail.Protocol = args(0) == "gmail" ? 3 : 4;
mail.AuthType = 5;  // the password is an OAuth access token, sent as "Authorization: Bearer"
mail.UserName = args(2);
mail.Password = args(1);
mail.SSL_ignorecerterror = 0;  // a token goes only to a server whose certificate passes the check
if (args.length > 4) mail.ServerAddr = args(4);

mail.Charset = "utf-8";
mail.From = args(2);
mail.AddRecipient("", args(3), 0);
mail.Subject = "Hello through the mail API";
mail.BodyText = "This message went over HTTPS with an access token.";

if (mail.SendMail() != 0) {
  WScript.Echo("SendMail failed: " + mail.GetLastErrDescription());
  WScript.Quit(1);
}
WScript.Echo("Sent.");
