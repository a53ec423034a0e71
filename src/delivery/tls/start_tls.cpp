// The session's side of TLS: the STARTTLS command (RFC 3207), the handshake on the connected socket with the server
// certificate check, and records in and out once it is up.
#include "delivery/session.h"
#include "foundation/format.h"

void CSmtp::FreeTls() {
  VKSSLFree(std::exchange(tls_, kInvalidTlsHandle));
  tlsUp_ = 0;
}

bool CSmtp::StartTls() {
  if (!HasCapability("STARTTLS")) {
    errorText_ = "STARTTLS is not supported\r\n";
    return false;
  }
  if (!SendCommand("STARTTLS\r\n")) return false;
  return ExpectReply('2');
}

bool CSmtp::StartSsl() {
  FreeTls();
  // Bytes that arrived before the handshake were not protected by it, and what the server offered in clear may have
  // been changed on the way (RFC 3207, sections 4.2 and 6).
  receiveBuffer_.clear();
  capabilities_.clear();
  authMechanisms_.clear();
  serverPipelining_ = false;
  serverDsn_ = false;
  WriteLog("[SSL] Start to initialize security library\r\n");

  const std::string& name = currentHost_;
  tls_ = VKSSLCreate(name, LogFileName, static_cast<uint32_t>(WaitSeconds().count()), *this);
  if (!IsValidTlsHandle(tls_)) {
    errorText_ = "Failed to initialize security library ";
    return false;
  }

  WriteLog("[SSL] Start to create client credentials\r\n");
  if (!VKSSLAcquireCredentials(tls_, ClientCertificateSubject)) {
    errorText_ = "Create client credentials failed";
    return false;
  }

  WriteLog("[SSL] Start to enable direct SSL\r\n");
  WriteLog("[SSL] Client handshake\r\n");
  const bool shaken = [&] {
    const Step step(*this);
    return VKSSLHandshake(tls_, connector_.Socket(), name);
  }();
  if (!shaken) {
    if (lastWaitTimedOut_) {
      SetSystemError(WSAETIMEDOUT, "Client handshake failed");
    } else if (!terminated_) {
      errorText_ = "Client handshake failed";
    }
    WriteLog("[SSL] Client handshake failed\r\n");
    return false;
  }

  WriteLog("[SSL] Verify server certificate\r\n");
  if (const LONG status = VKSSLVerifyServerCertificate(tls_); status != 0) {
    WriteLog(FormatString("[SSL] Server certificate error: 0x%08x\r\n", static_cast<unsigned>(status)));
    if (SSL_ignorecerterror == 0) {
      SetSystemError(static_cast<DWORD>(status), "Server certificate error");
      return false;
    }
    WriteLog("[SSL] Ignore server certificate error, continue\r\n");
  }

  WriteLog("[SSL] SSL channel established\r\n");
  tlsUp_ = 1;
  return true;
}

bool CSmtp::TlsReceive() {
  const size_t held = receiveBuffer_.size();
  if (!VKSSLRecv(tls_, connector_.Socket(), receiveBuffer_)) {
    WriteLog("VKSSLRecv failed.");
    if (!terminated_) errorText_ = "VKSSLRecv failed.";
    return false;
  }
  if (receiveBuffer_.size() == held) {
    WriteLog("VKSSLRecv failed null data");
    errorText_ = "VKSSLRecv failed with null data.";
    return false;
  }
  return true;
}
