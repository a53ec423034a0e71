// The TLS client over SChannel (RFC 5246): credentials, the handshake loop, the server certificate check, and records
// out and in. Bytes received beyond the record being read are kept and used before the socket is read again.
#include "delivery/tls/tls_session.h"

#define SECURITY_WIN32
// The newer credentials record is declared only with these, and needs the string type of subauth.h.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>

#include <security.h>

#include <schannel.h>
#include <wincrypt.h>

#include <algorithm>
#include <memory>

#include "delivery/session.h"
#include "foundation/code_page.h"
#include "foundation/file_handle.h"
#include "foundation/format.h"
#include "foundation/handles.h"
#include "foundation/windows_version.h"

using UniqueCertificate = UniqueHandle<PCCERT_CONTEXT, CertFreeCertificateContext>;
using UniqueChain = UniqueHandle<PCCERT_CHAIN_CONTEXT, CertFreeCertificateChain>;
using UniqueContextBuffer = UniqueHandle<void*, FreeContextBuffer>;

namespace {

// Sequence detect, replay detect, confidentiality, extended error, allocated output, stream.
constexpr ULONG kRequestFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY
                                | ISC_RET_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
// The server's certificate is checked by the layer itself, and no client certificate is offered unasked.
constexpr DWORD kCredentialFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
// Handshake messages are far smaller; a peer that sends more without completing one is not a TLS server.
constexpr size_t kHandshakeInputLimit = 0x20000;
constexpr size_t kReadPiece = 16 * 1024 + 512;
// Every send is a call into the system that costs far more than its bytes: the records of this many bytes of data go
// out together.
constexpr size_t kSendRecordsBytes = 256 * 1024;
// The content type of an alert record (RFC 5246, section 6.2.1).
constexpr uint8_t kAlertRecord = 21;

void CloseStore(HCERTSTORE store) { CertCloseStore(store, 0); }
using UniqueStore = UniqueHandle<HCERTSTORE, CloseStore>;

bool IsFailure(SECURITY_STATUS status) { return status < 0; }

// What the chain itself says is wrong, as the status that the SSL policy gives for it.
LONG ChainStatus(DWORD trustErrors) {
  constexpr struct {
    DWORD error;
    LONG status;
  } kStatuses[] = {
      {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
      {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_UNTRUSTEDROOT},
      {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE},
      {CERT_TRUST_IS_CYCLIC, CERT_E_CHAINING},
  };
  for (const auto& entry : kStatuses) {
    if (trustErrors & entry.error) return entry.status;
  }
  return 0;
}

const char* CredentialErrorName(SECURITY_STATUS status) {
  switch (status) {
    case SEC_E_INSUFFICIENT_MEMORY: return "SSEC_E_INSUFFICIENT_MEMORY";
    case SEC_E_INTERNAL_ERROR: return "SEC_E_INTERNAL_ERROR";
    case SEC_E_SECPKG_NOT_FOUND: return "SEC_E_SECPKG_NOT_FOUND";
    case SEC_E_NOT_OWNER: return "SEC_E_NOT_OWNER";
    case SEC_E_UNKNOWN_CREDENTIALS: return "SEC_E_UNKNOWN_CREDENTIALS";
    case SEC_E_NO_CREDENTIALS: return "SEC_E_NO_CREDENTIALS";
    default: return nullptr;
  }
}

}  // namespace

class TlsSession {
 public:
  TlsSession(std::string_view serverName, std::string_view logFile, uint32_t timeoutSeconds, CSmtp& owner)
      : timeout_(timeoutSeconds), logFile_(logFile), serverName_(serverName), owner_(owner) {}
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession() {
    DeleteContext();
    if (credentialsAcquired_) FreeCredentialsHandle(&credentials_);
  }

  bool AcquireCredentials(std::string_view subject);
  bool Handshake(SOCKET socket, std::string_view targetName);
  LONG VerifyServerCertificate();
  bool Send(SOCKET socket, std::string_view data);
  bool Receive(SOCKET socket, std::string& out);
  bool ReceiveArrived(SOCKET socket, std::string& out);

 private:
  enum class Read { Data, Closed, Failed };
  enum class Decrypted { Data, Empty, NeedMore, Closed, Failed };
  // One record from the bytes held, its data appended to `out`.
  Decrypted DecryptOne(SOCKET socket, std::string& out);
  // Waits for the socket with the session's waits, then appends what one recv gives.
  Read ReadSocket(SOCKET socket, std::string& into);
  SECURITY_STATUS HandshakeLoop(SOCKET socket, bool readFirst);
  bool SendToken(const SecBuffer& token);
  void DeleteContext() {
    if (contextEstablished_) DeleteSecurityContext(&context_);
    contextEstablished_ = false;
    pending_.clear();
  }
  void Log(std::string_view text);

  uint32_t timeout_;
  std::string logFile_;
  std::string serverName_;
  // Received bytes beyond the last record or the handshake.
  std::string pending_;
  // The records of one send, kept between sends.
  std::string sendBuffer_;
  // The peer has ended the TLS session; every later receive gives nothing.
  bool closed_ = false;
  CSmtp& owner_;
  CredHandle credentials_{};
  CtxtHandle context_{};
  bool credentialsAcquired_ = false;
  // The context exists (it may still be in its handshake).
  bool contextEstablished_ = false;
  std::wstring targetName_;
  UniqueCertificate remoteCertificate_;
};

void TlsSession::Log(std::string_view text) {
  if (logFile_.empty() || text.empty()) return;
  const LastErrorGuard keepLastError;
  // Through the session's open log file. A line that cannot be written is lost; the connection does not depend on
  // its log.
  static_cast<void>(owner_.AppendToLogFile(text));
}

bool TlsSession::AcquireCredentials(std::string_view subject) {
  UniqueStore store;
  UniqueCertificate clientCertificate;
  if (!subject.empty()) {
    // The current user's store first, then the local machine's: a service or an IIS application pool keeps its
    // certificates there, and its own user's store is mostly empty.
    const std::wstring wideSubject = MultiByteToWString(subject, CP_ACP);
    for (const DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
      store.Reset(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                location | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, L"MY"));
      if (!store) {
        Log(FormatString("[SSL]Error 0x%08x returned by CertOpenSystemStore\r\n",
                         static_cast<unsigned>(GetLastError())));
        continue;
      }
      clientCertificate.Reset(CertFindCertificateInStore(store.Get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                         CERT_FIND_SUBJECT_STR_W, wideSubject.c_str(), nullptr));
      if (clientCertificate) break;
    }
    if (!clientCertificate) {
      Log(FormatString("[SSL]Error 0x%x returned by CertFindCertificateInStore\r\n",
                       static_cast<unsigned>(GetLastError())));
      return false;
    }
  }
  PCCERT_CONTEXT certificates[] = {clientCertificate.Get()};
  const DWORD certificateCount = clientCertificate ? 1 : 0;

  // Both records carry the same flags and certificate and leave protocols and algorithms to the system.
  auto acquire = [&](auto record, DWORD version) {
    record.dwVersion = version;
    record.dwFlags = kCredentialFlags;
    record.cCreds = certificateCount;
    record.paCred = certificates;
    return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                     &record, nullptr, nullptr, &credentials_, nullptr);
  };
  SECURITY_STATUS status = SEC_E_UNSUPPORTED_FUNCTION;
  if (IsWindowsVersionOrGreater(6, 2, 0)) {
    Log("Invoke new version of AcquireCredentialsHandle.\r\n");
    status = acquire(SCH_CREDENTIALS{}, SCH_CREDENTIALS_VERSION);
  }
  if (status != SEC_E_OK) {
    Log("New version of AcquireCredentialsHandle is not supported, use old version.\r\n");
    status = acquire(SCHANNEL_CRED{}, SCHANNEL_CRED_VERSION);
  }
  if (status != SEC_E_OK) {
    const char* name = CredentialErrorName(status);
    Log(name ? FormatString("[SSL]err: %s\r\n", name)
             : FormatString("[SSL]unknown error 0x%08x\r\n", static_cast<unsigned>(status)));
    return false;
  }
  credentialsAcquired_ = true;
  return true;
}

TlsSession::Read TlsSession::ReadSocket(SOCKET, std::string& into) {
  const int count = owner_.ReceiveInto(into, kReadPiece, std::chrono::seconds(timeout_));
  if (count > 0) return Read::Data;
  return count == 0 ? Read::Closed : Read::Failed;
}

bool TlsSession::SendToken(const SecBuffer& token) {
  if (token.cbBuffer == 0 || !token.pvBuffer) return true;
  return owner_.SendAll(std::string_view(static_cast<const char*>(token.pvBuffer), token.cbBuffer));
}

bool TlsSession::Handshake(SOCKET socket, std::string_view targetName) {
  targetName_ = MultiByteToWString(targetName, CP_ACP);
  SecBuffer outToken{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc output{SECBUFFER_VERSION, 1, &outToken};
  ULONG attributes = 0;
  const SECURITY_STATUS status = InitializeSecurityContextW(&credentials_, nullptr, targetName_.data(), kRequestFlags,
                                                            0, 0, nullptr, 0, &context_, &output, &attributes, nullptr);
  const UniqueContextBuffer token(outToken.pvBuffer);
  if (status != SEC_I_CONTINUE_NEEDED) return false;
  contextEstablished_ = true;
  if (owner_.IsTerminated() || !SendToken(outToken)) {
    DeleteContext();
    return false;
  }
  return HandshakeLoop(socket, true) == SEC_E_OK;
}

SECURITY_STATUS TlsSession::HandshakeLoop(SOCKET socket, bool readFirst) {
  // On entry `pending_` holds the bytes already received for the handshake.
  std::string input = std::move(pending_);
  pending_.clear();
  SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
  bool firstPass = true;
  while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE
         || status == SEC_I_INCOMPLETE_CREDENTIALS) {
    if (owner_.IsTerminated()) {
      DeleteContext();
      return SEC_E_INTERNAL_ERROR;
    }
    const bool mustRead = input.empty() || status == SEC_E_INCOMPLETE_MESSAGE;
    if (mustRead && !(firstPass && !readFirst)) {
      if (input.size() >= kHandshakeInputLimit) {
        DeleteContext();
        return SEC_E_INTERNAL_ERROR;
      }
      switch (ReadSocket(socket, input)) {
        case Read::Data: break;
        case Read::Closed: DeleteContext(); return SEC_E_INTERNAL_ERROR;
        case Read::Failed: DeleteContext(); return IsFailure(status) ? status : SEC_E_INTERNAL_ERROR;
      }
    }
    firstPass = false;

    for (;;) {
      SecBuffer inBuffers[2] = {{static_cast<ULONG>(input.size()), SECBUFFER_TOKEN, input.data()},
                                {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inputDesc{SECBUFFER_VERSION, 2, inBuffers};
      SecBuffer outToken{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc output{SECBUFFER_VERSION, 1, &outToken};
      ULONG attributes = 0;
      status = InitializeSecurityContextW(&credentials_, &context_, targetName_.data(), kRequestFlags, 0, 0, &inputDesc,
                                          0, nullptr, &output, &attributes, nullptr);
      const UniqueContextBuffer token(outToken.pvBuffer);
      if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED
          || (IsFailure(status) && (attributes & ISC_RET_EXTENDED_ERROR))) {
        if (!SendToken(outToken)) {
          DeleteContext();
          return SEC_E_INTERNAL_ERROR;
        }
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE) break;
      if (status == SEC_E_OK) {
        if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0) {
          pending_ = input.substr(input.size() - inBuffers[1].cbBuffer);
          Log(FormatString("[SSL]Extra data found in client handshake: %d\r\n", static_cast<int>(pending_.size())));
        }
        return SEC_E_OK;
      }
      if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
        Log("[SSL]warning: client certificate is required\r\n");
        continue;
      }
      if (IsFailure(status)) {
        DeleteContext();
        return status;
      }
      // Continue-needed: what the package did not take is the start of the next message.
      if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0) {
        input.erase(0, input.size() - inBuffers[1].cbBuffer);
      } else {
        input.clear();
      }
      break;
    }
  }
  if (IsFailure(status)) DeleteContext();
  return status;
}

LONG TlsSession::VerifyServerCertificate() {
  remoteCertificate_.Reset();
  const SECURITY_STATUS query =
      QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, remoteCertificate_.Put());
  if (query != SEC_E_OK) return query;

  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH), const_cast<LPSTR>(szOID_SERVER_GATED_CRYPTO),
                    const_cast<LPSTR>(szOID_SGC_NETSCAPE)};
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = static_cast<DWORD>(std::size(usages));
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  UniqueChain chain;
  if (!CertGetCertificateChain(nullptr, remoteCertificate_.Get(), nullptr, remoteCertificate_.Get()->hCertStore,
                               &chainPara, 0, nullptr, chain.Put())) {
    return static_cast<LONG>(GetLastError());
  }

  std::wstring name = MultiByteToWString(serverName_, CP_ACP);
  HTTPSPolicyCallbackData https{};
  https.cbStruct = sizeof https;
  https.dwAuthType = AUTHTYPE_SERVER;
  https.fdwChecks = 0;
  https.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &https;
  CERT_CHAIN_POLICY_STATUS result{};
  result.cbSize = sizeof result;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.Get(), &policy, &result)) {
    return static_cast<LONG>(GetLastError());
  }
  if (result.dwError != 0) return static_cast<LONG>(result.dwError);
  // A chain that does not end in a trusted root is refused even where a policy module lets it pass.
  return ChainStatus(chain.Get()->TrustStatus.dwErrorStatus);
}

bool TlsSession::Send(SOCKET, std::string_view data) {
  SecPkgContext_StreamSizes sizes{};
  if (QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes) != SEC_E_OK) return false;
  const size_t recordRoom = size_t{sizes.cbHeader} + sizes.cbMaximumMessage + sizes.cbTrailer;
  // Several records go out in one send, as many as a write of kSendRecordsBytes of the caller's bytes makes.
  const size_t perSend = std::max<size_t>(1, kSendRecordsBytes / sizes.cbMaximumMessage);
  sendBuffer_.resize(perSend * recordRoom);
  while (!data.empty()) {
    size_t used = 0;
    for (size_t record = 0; record < perSend && !data.empty(); ++record) {
      const size_t piece = std::min<size_t>(data.size(), sizes.cbMaximumMessage);
      char* const start = sendBuffer_.data() + used;
      std::copy_n(data.data(), piece, start + sizes.cbHeader);
      SecBuffer buffers[4] = {
          {sizes.cbHeader, SECBUFFER_STREAM_HEADER, start},
          {static_cast<ULONG>(piece), SECBUFFER_DATA, start + sizes.cbHeader},
          {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, start + sizes.cbHeader + piece},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
      if (EncryptMessage(&context_, 0, &message, 0) != SEC_E_OK || owner_.IsTerminated()) return false;
      // The trailer may come out shorter than the most it could be, so the next record follows it as the package
      // sized it.
      if (buffers[2].pvBuffer != start + buffers[0].cbBuffer + buffers[1].cbBuffer) return false;
      used += buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
      data.remove_prefix(piece);
    }
    if (!owner_.SendAll(std::string_view(sendBuffer_.data(), used))) return false;
  }
  return true;
}

TlsSession::Decrypted TlsSession::DecryptOne(SOCKET socket, std::string& out) {
  SecBuffer buffers[4] = {{static_cast<ULONG>(pending_.size()), SECBUFFER_DATA, pending_.data()},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
  // An alert record that gives no data is the close notification, or a fatal alert after which nothing comes.
  const bool alert = static_cast<uint8_t>(pending_[0]) == kAlertRecord;
  const SECURITY_STATUS status = DecryptMessage(&context_, &message, 0, nullptr);
  if (status == SEC_E_INCOMPLETE_MESSAGE) return Decrypted::NeedMore;
  // The peer's close notification (RFC 5246, section 7.2.1).
  if (status == SEC_I_CONTEXT_EXPIRED || status == SEC_E_CONTEXT_EXPIRED) return Decrypted::Closed;
  if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
    Log(FormatString("[SSL]Error 0x%08x returned by DecryptMessage, Data size %d\r\n", static_cast<unsigned>(status),
                     static_cast<int>(pending_.size())));
    return Decrypted::Failed;
  }

  const SecBuffer* data = nullptr;
  const SecBuffer* extra = nullptr;
  for (int i = 1; i < 4; ++i) {
    if (!data && buffers[i].BufferType == SECBUFFER_DATA) data = &buffers[i];
    if (!extra && buffers[i].BufferType == SECBUFFER_EXTRA) extra = &buffers[i];
  }
  const size_t before = out.size();
  if (data && data->cbBuffer > 0) out.append(static_cast<const char*>(data->pvBuffer), data->cbBuffer);
  std::string rest = extra && extra->cbBuffer > 0 ? pending_.substr(pending_.size() - extra->cbBuffer) : std::string();
  pending_ = std::move(rest);

  if (status == SEC_I_RENEGOTIATE) {
    const size_t held = pending_.size();
    const SECURITY_STATUS renegotiated = HandshakeLoop(socket, false);
    if (renegotiated != SEC_E_OK) {
      Log(FormatString("[SSL]Error 0x%08x returned by DecryptMessage - SEC_I_RENEGOTIATE, Data size %d\r\n",
                       static_cast<unsigned>(status), static_cast<int>(held)));
      return Decrypted::Failed;
    }
  }
  if (out.size() > before) return Decrypted::Data;
  return alert && status == SEC_E_OK ? Decrypted::Closed : Decrypted::Empty;
}

bool TlsSession::Receive(SOCKET socket, std::string& out) {
  SecPkgContext_StreamSizes sizes{};
  if (QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes) != SEC_E_OK) return false;
  const size_t limit = 2 * (size_t{sizes.cbHeader} + sizes.cbMaximumMessage + sizes.cbTrailer) + kReadPiece;
  if (owner_.IsTerminated()) return false;
  if (closed_) return true;

  bool needMore = pending_.empty();
  for (;;) {
    if (needMore) {
      if (pending_.size() > limit || ReadSocket(socket, pending_) != Read::Data) return false;
    }
    switch (DecryptOne(socket, out)) {
      case Decrypted::Data: return true;
      case Decrypted::Closed: closed_ = true; return true;
      case Decrypted::Failed: return false;
      case Decrypted::NeedMore: needMore = true; continue;
      case Decrypted::Empty: break;
    }
    Log(pending_.empty() ? "[SSL] out data is null, continue recv\r\n"
                         : "[SSL]extra data not null, out data is null, redecrypt\r\n");
    needMore = pending_.empty();
    if (owner_.IsTerminated()) return false;
  }
}

bool TlsSession::ReceiveArrived(SOCKET socket, std::string& out) {
  if (closed_) return true;
  owner_.ReceiveWaiting(pending_, kReadPiece);
  while (!pending_.empty()) {
    switch (DecryptOne(socket, out)) {
      case Decrypted::Data:
      case Decrypted::Empty: continue;
      case Decrypted::NeedMore: return true;
      case Decrypted::Closed: closed_ = true; return true;
      case Decrypted::Failed: return false;
    }
  }
  return true;
}

// --- the handle interface ---

namespace {

TlsSession* FromHandle(VKSSLHandle handle) {
  return IsValidTlsHandle(handle) ? reinterpret_cast<TlsSession*>(handle) : nullptr;
}

}  // namespace

bool IsValidTlsHandle(VKSSLHandle handle) { return handle != 0 && handle != ~VKSSLHandle{0}; }

VKSSLHandle VKSSLCreate(std::string_view serverName, std::string_view logFile, uint32_t timeoutSeconds, CSmtp& owner) {
  return reinterpret_cast<VKSSLHandle>(new (std::nothrow) TlsSession(serverName, logFile, timeoutSeconds, owner));
}

void VKSSLFree(VKSSLHandle handle) { delete FromHandle(handle); }

bool VKSSLAcquireCredentials(VKSSLHandle handle, std::string_view clientCertificateSubject) {
  TlsSession* session = FromHandle(handle);
  return session && session->AcquireCredentials(clientCertificateSubject);
}

bool VKSSLHandshake(VKSSLHandle handle, SOCKET socket, std::string_view targetName) {
  TlsSession* session = FromHandle(handle);
  return session && session->Handshake(socket, targetName);
}

LONG VKSSLVerifyServerCertificate(VKSSLHandle handle) {
  // No session has no certificate that could have been checked.
  TlsSession* session = FromHandle(handle);
  return session ? session->VerifyServerCertificate() : SEC_E_INVALID_HANDLE;
}

bool VKSSLSend(VKSSLHandle handle, SOCKET socket, std::string_view data) {
  TlsSession* session = FromHandle(handle);
  return session && (data.empty() || session->Send(socket, data));
}

bool VKSSLRecv(VKSSLHandle handle, SOCKET socket, std::string& out) {
  TlsSession* session = FromHandle(handle);
  return session && session->Receive(socket, out);
}

bool VKSSLRecvArrived(VKSSLHandle handle, SOCKET socket, std::string& out) {
  TlsSession* session = FromHandle(handle);
  return session && session->ReceiveArrived(socket, out);
}
