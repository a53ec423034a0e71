' Sends a plain message.
'
'   cscript //nologo send.vbs <server> <port>

Option Explicit

If WScript.Arguments.Count < 2 Then
  WScript.Echo "usage: cscript //nologo send.vbs <server> <port>"
  WScript.Quit 2
End If

Dim mail
Set mail = CreateObject("PelorinObj.Mail.1")
mail.ServerAddr = WScript.Arguments(0)
mail.ServerPort = CLng(WScript.Arguments(1))

mail.FromAddr = "ann@example.com"
mail.AddRecipient "Bob Example", "bob@example.net", 0
mail.Subject = "Hello from VBScript"
mail.BodyText = "Hello Bob," & vbCrLf & vbCrLf & "this came from a script." & vbCrLf

If mail.SendMail() = 0 Then
  WScript.Echo "Sent."
Else
  WScript.Echo "SendMail failed: " & mail.GetLastErrDescription()
  WScript.Quit 1
End If
