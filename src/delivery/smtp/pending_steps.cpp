// The steps of the connection set-up whose layers this build does not have yet: TLS, SMTP AUTH and proxy tunnels.
// A setting that needs one fails the send at that step with a text that says so; it is never silently ignored.
#include "delivery/session.h"

bool CSmtp::StartTls() {
  if (!HasCapability("STARTTLS")) {
    errorText_ = "STARTTLS is not supported\r\n";
    return false;
  }
  if (!SendCommand("STARTTLS\r\n")) return false;
  return ExpectReply('2');
}

bool CSmtp::StartSsl() {
  errorText_ = "TLS connections are not available in this build of the component.";
  WriteLog("[SSL]" + errorText_ + "\r\n");
  return false;
}

bool CSmtp::ConnectProxy() {
  errorText_ =
      "Current server: " + currentHost_ + "; proxy connections are not available in this build of the component.";
  WriteLog(errorText_ + "\r\n");
  return false;
}

bool CSmtp::Authenticate() {
  if (UserName.empty() || Password.empty()) {
    authenticatedUser_.clear();
    return true;
  }
  authenticatedUser_ = UserName;
  errorText_ = "SMTP authentication is not available in this build of the component.";
  return false;
}
