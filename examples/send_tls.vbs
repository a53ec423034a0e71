' Sends a plain message over STARTTLS with a login, and refuses a server whose certificate does not check out.
'
'   cscript //nologo send_tls.vbs <server> <port> <user> <password>

Option Explicit

If WScript.Arguments.Count < 4 Then
  WScript.Echo "usage: cscript //nologo send_tls.vbs <server> <port> <user> <password>"
  WScript.Quit 2
End If

Dim mail
Set mail = CreateObject("PelorinObj.Mail.1")
mail.ServerAddr = WScript.Arguments(0)
mail.ServerPort = CLng(WScript.Arguments(1))
' STARTTLS is required: without it the password is never sent.
mail.ConnectType = 2
' Certificate errors are ignored unless this is 0; with a password at stake they must not be.
mail.SSL_ignorecerterror = 0
mail.UserName = WScript.Arguments(2)
mail.Password = WScript.Arguments(3)

mail.FromAddr = "ann@example.com"
mail.AddRecipient "Bob Example", "bob@example.net", 0
mail.Subject = "Hello over TLS"
mail.BodyText = "Hello Bob," & vbCrLf & vbCrLf & "this came over an encrypted connection." & vbCrLf

If mail.SendMail() = 0 Then
  WScript.Echo "Sent."
Else
  WScript.Echo "SendMail failed: " & mail.GetLastErrDescription()
  WScript.Quit 1
End If
