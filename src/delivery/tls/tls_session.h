// A TLS client connection over a session's connected socket, through the system's SChannel package. A small C-style
// interface over an opaque handle, so that the session holds nothing of SSPI itself. The waits are the session's: they
// wake on readiness and end by the session's time-out or abort.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "idl/platform.h"

#include <winsock2.h>

class CSmtp;

// 0 and all-ones are never a valid handle.
using VKSSLHandle = uintptr_t;
inline constexpr VKSSLHandle kInvalidTlsHandle = 0;

bool IsValidTlsHandle(VKSSLHandle handle);

// The server name is the one the certificate must carry; the log file gets the layer's own "[SSL]" lines.
VKSSLHandle VKSSLCreate(std::string_view serverName, std::string_view logFile, uint32_t timeoutSeconds, CSmtp& owner);
void VKSSLFree(VKSSLHandle handle);
// A subject selects a client certificate of the current user's "MY" store, or else of the local machine's; empty
// means none.
bool VKSSLAcquireCredentials(VKSSLHandle handle, std::string_view clientCertificateSubject);
bool VKSSLHandshake(VKSSLHandle handle, SOCKET socket, std::string_view targetName);
// 0 when the server's certificate is acceptable for the server name, else the status that rejected it.
LONG VKSSLVerifyServerCertificate(VKSSLHandle handle);
bool VKSSLSend(VKSSLHandle handle, SOCKET socket, std::string_view data);
// True with the bytes of the next record appended to `out`; true with nothing appended when the peer closed the TLS
// session; false on error, time-out or abort.
bool VKSSLRecv(VKSSLHandle handle, SOCKET socket, std::string& out);
// What has arrived already, never waiting: the data of every record that is there whole, appended to `out`. False
// on error.
bool VKSSLRecvArrived(VKSSLHandle handle, SOCKET socket, std::string& out);
