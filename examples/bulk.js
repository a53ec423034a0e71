// Sends one message to each of a list of recipients with FastSender, several at a time over kept connections.
//
//   cscript //nologo bulk.js <server> <port> <count>
//
// A script host that cannot receive events learns that the work is done when the queue is empty and every worker
// waits for more. A client that receives events gets the outcome of each message from OnSent instead.

var args = WScript.Arguments;
if (args.length < 3) {
  WScript.Echo("usage: cscript //nologo bulk.js <server> <port> <count>");
  WScript.Quit(2);
}
var count = parseInt(args(2), 10);

var sender = new ActiveXObject("PelorinObj.FastSender.1");
sender.MaxThreads = 4;
sender.KeepConnection = 1;

// One Mail object serves for every message: each Send takes a copy of it as it stands.
var mail = new ActiveXObject("PelorinObj.Mail.1");
mail.ServerAddr = args(0);
mail.ServerPort = parseInt(args(1), 10);
mail.Charset = "utf-8";
mail.From = "Newsletter <news@example.com>";

for (var i = 1; i <= count; i++) {
  mail.ClearRecipient();
  mail.AddRecipient("Reader " + i, "reader" + i + "@example.net", 0);
  mail.Subject = "News for reader " + i;
  mail.BodyText = "Dear reader " + i + ",\r\n\r\nthis is your news.";
  // The key and the parameter come back with OnSent to tell the messages apart.
  if (sender.Send(mail, i, "reader" + i) != 0) {
    WScript.Echo("Send failed for reader " + i);
    WScript.Quit(1);
  }
}
WScript.Echo("Queued " + count + ".");

while (sender.GetQueuedCount() > 0 || sender.GetIdleThreads() < sender.GetCurrentThreads()) {
  // Each call is a round trip to the sender, which lets this loop wait without a sleep of its own.
}
// Ends the workers and the kept connections.
sender.StopAllThreads();
WScript.Echo("Done.");
