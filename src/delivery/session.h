// One delivery session: every delivery setting, the state of one connection to a mail server, and the result of the
// last operation as a code and a description. The operations are spread over the files of this folder by topic.
//
// A session is used by one thread at a time; only the abort word it points at is written by another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/net/socket_connector.h"
#include "delivery/session_listener.h"
#include "delivery/tls/tls_session.h"
#include "foundation/abort_signal.h"
#include "foundation/file_handle.h"
#include "foundation/text_pieces.h"

class CSmtpMessage;
struct FastSendJob;

// Which step failed. The description is the step's prefix followed by the error text.
enum class ResultCode : int32_t {
  Success = 0,
  Terminated = 1,
  DnsLookup = 2,
  Connection = 3,
  Sender = 5,
  Authentication = 6,
  Recipients = 7,
  Data = 8,
  ExchangeWebServices = 10,
  ExchangeWebDav = 11,
  GmailApi = 12,
  MsGraph = 13,
};

// The values of ConnectType.
enum class TlsMode : uint32_t { Plain = 0, SslAuto = 1, StartTls = 2, DirectSsl = 3, TryTls = 4 };

// The values of Protocol.
enum class DeliveryProtocol : uint32_t { Smtp = 0, Ews = 1, WebDav = 2, GmailApi = 3, MsGraph = 4 };

// Bits of DeliveryNotification (RFC 3461, section 4.1).
namespace DsnFlag {
inline constexpr int32_t Success = 2;
inline constexpr int32_t Failure = 4;
inline constexpr int32_t Delay = 8;
inline constexpr int32_t Never = 16;
}  // namespace DsnFlag

// Bits of the session's SpecialFlags.
namespace SessionFlag {
inline constexpr uint32_t ResetInPlaceOfHello = 0x800;
}  // namespace SessionFlag

namespace ErrorPrefix {
inline constexpr std::string_view DnsLookup = "Error with dns lookup; ";
inline constexpr std::string_view Connection = "Error with connecting server; ";
inline constexpr std::string_view Hello = "Error with sending HELO/EHLO; ";
inline constexpr std::string_view Sender = "Error with sending sender; ";
inline constexpr std::string_view Authentication = "Error with user authentication; ";
inline constexpr std::string_view Recipients = "Error with sending recipients; ";
inline constexpr std::string_view Data = "Error with sending data; ";
inline constexpr std::string_view DataStream = "Error with sending data - data stream; ";
inline constexpr std::string_view DataConfirmation = "Error with sending data - data confirmation; ";
}  // namespace ErrorPrefix

inline constexpr std::string_view kTerminatedText = "The task was terminated by user.";

// The line of 75 '=' that sets the blocks of the session log apart.
inline constexpr std::string_view kLogRule =
    "===========================================================================";

// The settings that the owners read and write directly. Texts are narrow: ANSI or UTF-8 as the owner's property
// stores them.
struct DeliverySettings {
  std::string Alias;
  std::string Drafts = "drafts";
  uint32_t SaveCopy = 1;
  std::string LocalIP;
  std::string LocalIP6;
  std::string ClientCertificateSubject;
  std::string DnsServerIP;
  uint32_t HttpProxyAuthType = 0;
  uint32_t WrapEmailAddr = 1;
  uint32_t SpecialFlags = 0;
  std::string ServerAddr;
  uint32_t ServerPort = 25;
  uint32_t Protocol = 0;
  uint32_t ConnectType = 0;
  uint32_t PIPELINING = 0;
  int32_t DeliveryNotification = 0;
  uint32_t IgnoreDeliveryNotificationError = 0;
  std::string ComputerName;
  int32_t AuthType = -1;
  std::string UserName;
  std::string Password;
  std::string EWSImpersonatedUser;
  std::string SocksProxyServer;
  std::string SocksProxyUser;
  std::string SocksProxyPassword;
  uint32_t ProxyProtocol = 1;
  uint32_t SocksProxyPort = 1080;
  uint32_t SSL_ignorecerterror = 1;
  std::string LogFileName;
  uint32_t LogLevel = 1;
  // Milliseconds; every wait uses it in whole seconds.
  uint32_t Timeout = 60000;
};

// Where a message text holds 8-bit bytes: in its header block, and after it.
struct EightBitContent {
  bool header = false;
  bool body = false;
};
EightBitContent FindEightBit(const TextPieces& text);

// What one SMTP reply said.
struct SmtpReply {
  std::string code;
  // Every line of the reply with its own line end.
  std::string text;
};

class CSmtp : public DeliverySettings {
 public:
  using Clock = std::chrono::steady_clock;

  CSmtp();
  CSmtp(const CSmtp&) = delete;
  CSmtp& operator=(const CSmtp&) = delete;
  virtual ~CSmtp();

  // --- owner, abort and result ---

  // The listener receives the events; the abort signal, when not null, is raised by another thread to abort.
  void Attach(SessionListener* listener, const AbortSignal* abort);
  void Detach() { Attach(nullptr, nullptr); }
  void SetAbortWord(const AbortSignal* abort) { abortWord_ = abort; }
  // The signal that a Mail owner points the session at.
  AbortSignal& OwnAbortWord() { return ownAbortWord_; }

  bool IsTerminated();
  ResultCode GetErrorCode() const;
  std::string GetErrorDescription() const;
  const std::string& ErrorText() const { return errorText_; }
  void ClearErrorText() { errorText_.clear(); }
  // A failure that the owner decides on before the session has run a step.
  void SetFailure(ResultCode code, std::string_view prefix, std::string_view text) {
    SetResult(code, prefix);
    errorText_ = text;
  }
  // The error text becomes "<context>; <code as %08x> <system message>". A code of 0 stands for the thread's last
  // error, else the last socket error, else 1004.
  void SetSystemError(DWORD code, std::string_view context);

  // Ends the connection without a word to the server. Safe on a closed session.
  void Close();

  // Whole seconds of Timeout, as every wait counts them. A huge Timeout gives a deadline far off, never a past one.
  std::chrono::seconds WaitSeconds() const { return std::chrono::seconds(Timeout / 1000); }
  // Saturates where seconds times 1000 would not fit.
  static uint32_t TimeoutFromSeconds(int64_t seconds);

  CSocketConnector& Connector() { return connector_; }
  bool IsConnected() const { return connector_.IsOpen(); }
  uint32_t ConnectionOpen() const { return connectionOpen_; }
  uint32_t MessageCount() const { return messageCount_; }
  const std::string& RecipientDomain() const { return recipientDomain_; }
  const std::string& ConnectedEntry() const { return connectedEntry_; }
  const std::string& CurrentHost() const { return currentHost_; }
  const std::string& AuthenticatedUser() const { return authenticatedUser_; }
  int64_t LastUseTime() const { return lastUseTime_; }
  void SetLastUseTime(int64_t secondsSince1970) { lastUseTime_ = secondsSince1970; }
  const std::vector<std::string>& Capabilities() const { return capabilities_; }
  const std::vector<std::string>& AuthMechanisms() const { return authMechanisms_; }
  bool ServerOffersPipelining() const { return serverPipelining_; }
  bool ServerOffersDsn() const { return serverDsn_; }
  // True while all traffic goes through the TLS layer.
  bool TlsUp() const { return tlsUp_ != 0; }

  // --- session log ---

  bool WriteLog(std::string_view text);
  void LogCommand(std::string_view text);
  void LogServerLine(std::string_view line);
  void WriteLogHeader();

  // --- command and reply I/O ---

  bool SendCommand(std::string_view text);
  // Pipelined commands, each logged and announced, sent in one write.
  bool SendCommandGroup(const std::vector<std::string>& commands);
  // A line that carries a credential: the log shows "******", and so does the command event with LogLevel 2.
  bool SendSecretLine(std::string_view text);
  bool SendString(std::string_view text) { return SendBytes(text); }
  bool SendBytes(std::string_view bytes);
  bool SendAll(std::string_view bytes);
  // Bytes appended to the receive buffer: a count, 0 when the peer closed, -1 on time-out, error or abort.
  int ReceiveWithTimeout();
  bool ReceiveRaw();
  // The next TLS record's bytes, appended to the receive buffer.
  bool TlsReceive();
  bool ReadLine(std::string& line);
  bool ReadResponse(SmtpReply& reply);
  bool ReadResponseExpect(char digit, SmtpReply& reply);
  bool ReadGreeting();

  // --- MX lookup ---

  bool ResolveMxForMessage(const CSmtpMessage& message);
  bool ResolveMx(std::string_view address);

  // --- connection set-up ---

  bool ConnectServerList();
  bool ConnectServer(std::string_view entry);
  bool SendHello(TlsMode mode);
  // STARTTLS and EHLO again where the mode asks for it; TryTls goes on in clear when the server refuses.
  bool SecureAfterHello(TlsMode mode);
  std::string GetHeloName() const;
  std::string GetLocalAddressText() const;
  void ParseCapabilities(std::string_view reply);
  void ParseAuthMechanisms(std::string_view text);
  bool HasCapability(std::string_view keyword) const;
  bool HasAuthMechanism(std::string_view mechanism) const;
  TlsMode EffectiveTlsMode() const;

  // --- TLS ---

  // TLS on the connected socket, from the start or after STARTTLS.
  bool StartSsl();
  // The STARTTLS command (RFC 3207); the handshake is StartSsl's.
  bool StartTls();
  // Frees the TLS session; traffic goes in clear again.
  void FreeTls();

  // --- proxy tunnels ---

  bool ConnectProxy();
  bool ProxySocks4();
  bool ProxySocks5();
  bool ProxyHttpConnect();

  // --- authentication ---

  bool Authenticate();
  bool AuthLogin();
  bool AuthPlain();
  bool AuthCramMd5();
  bool AuthXOAuth2();
  // NTLM or, with `msn`, MSN, through the system's package of that name.
  bool AuthNtlm(bool msn);

  // --- envelope, data, RSET and QUIT ---

  std::string BuildMailFrom(std::string_view sender) const;
  std::string BuildRcptTo(std::string_view address, int32_t dsnBits);
  bool SendEnvelopeFromMessage(const CSmtpMessage& message);
  // Whether every envelope address can stand in its command; sets the sender's or the recipients' failure when not.
  bool EnvelopeIsSafe(const CSmtpMessage& message);
  bool EnvelopeIsAscii(const CSmtpMessage& message) const;
  // The parameters of MAIL FROM for this message and its built content.
  bool ChooseEnvelopeParameters(const CSmtpMessage& message, const TextPieces& content);
  bool SendEnvelope(std::string_view sender, const std::vector<std::string>& recipients);
  bool SendEnvelopePipelined(std::string_view sender, const std::vector<std::string>& recipients);
  bool SendTestEnvelope(std::string_view sender, const std::vector<std::string>& recipients);
  bool TestRecipientsFromMessage(const CSmtpMessage& message);
  bool GenerateMessageContent(CSmtpMessage& message, std::string& text);
  // The same in pieces, for the DATA stream.
  bool GenerateMessageContent(CSmtpMessage& message, TextPieces& text);
  bool SendDataFromMessage(CSmtpMessage& message);
  bool SendData(std::string_view text, bool addReceivedLine);
  // The same for a text in pieces, each sent from where it stands as far as the stream allows.
  bool SendData(const TextPieces& text, bool addReceivedLine);
  std::string BuildReceivedHeader() const;
  bool Reset();
  // The RSET after a message on a connection that is kept. Where both sides pipeline, it goes out first in the next
  // message's group, in the same write (RFC 2920, section 3.1); otherwise now. False when it was sent now and
  // refused.
  bool ResetOrOweIt();
  // The last envelope failed before the server answered its MAIL FROM, and the connection can carry nothing more: a
  // kept connection that has gone, or that refused the RSET left owing. The message has not been sent on it.
  bool MessageNeverBegan() const { return connectionBroken_ && !messageBegun_; }
  bool Quit();

  // --- drivers ---

  // With `connect` false the kept connection is used as it is.
  bool SendMessage(CSmtpMessage& message, bool connect);
  bool TestRecipients(CSmtpMessage& message);
  // Stores the message as a draft with the mail service of `Protocol`.
  bool SaveAsDraft(CSmtpMessage& message);
  // The message, built now, or a complete message text, posted to the mail service of `Protocol`, which must not be
  // 0.
  bool SendMessageViaHttpApi(CSmtpMessage& message);
  bool SendContentViaHttpApi(std::string_view text);
  // Whether the settings are complete for the mail service of `Protocol`; sets the error text when not.
  bool ValidateHttpApiSettings();
  // The "X-Delivery-Server:" header of a queue hand-off, empty without ServerAddr. Throws std::invalid_argument,
  // naming the setting, when a value would break out of its quotes or its line.
  std::string BuildDeliveryServerHeader(std::string_view envelopeSender) const;
  // Delivers a bulk job, tests its recipients when it has no content, or writes it into its pickup folder. A kept
  // connection is used as it is.
  bool SendJob(const FastSendJob& job);
  // The job's settings; those of the connection only while none is open.
  void LoadJobSettings(const FastSendJob& job);
  bool SaveToPickup(const FastSendJob& job);

  // Set when a read or write failed, timed out or was aborted: the server may still answer what was sent, so the
  // connection can carry nothing more. Closing clears it.
  bool ConnectionBroken() const { return connectionBroken_; }

  // --- event relays: none fires once the session is terminated ---

  void FireConnected();
  void FireAuthenticated();
  void FireSending(int64_t sent, int64_t total);
  void FireClosed();
  void FireError();
  void FireSendCommand(std::string_view text);
  void FireServerRespond(std::string_view text);
  void FireBeforeConnect();

 private:
  friend class CSocketConnector;
  friend class TlsSession;

  enum class Wait { Ready, TimedOut, Failed, Aborted };
  enum class Direction { Read, Write, Connect };
  // Waits on the socket's event and the abort signal's together, so that an abort ends the wait at once. The caller
  // has tried its operation first and found that it would block; a wake means only that trying again may succeed
  // (for a connect, Ready means that it succeeded). The limit is WaitSeconds() unless another is given, and never
  // beyond the deadline of the step in force.
  Wait WaitForSocket(Direction direction, Clock::time_point start,
                     std::optional<std::chrono::seconds> limit = std::nullopt);
  Clock::time_point WaitDeadline(Clock::time_point start, std::optional<std::chrono::seconds> limit) const;
  // Ties the socket to the session's event, once for each socket.
  bool WatchSocket();
  // Appends what one recv gives, waiting only when nothing has arrived: a count, 0 when the peer closed, -1 on
  // time-out, error or abort.
  int ReceiveInto(std::string& into, size_t most, std::optional<std::chrono::seconds> limit = std::nullopt);
  // Appends what has already arrived, never waiting: a count, or 0 when nothing has.
  int ReceiveWaiting(std::string& into, size_t most);

  // One step of the dialogue: a reply, the greeting, a TLS handshake, a proxy's answer. However the peer spreads its
  // bytes, every wait of the step ends by WaitSeconds() after the step began. An inner step keeps the outer deadline.
  class Step {
   public:
    explicit Step(CSmtp& session) : session_(session), outermost_(!session.stepDeadline_) {
      if (outermost_) session_.stepDeadline_ = Clock::now() + session_.WaitSeconds();
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;
    ~Step() {
      if (outermost_) session_.stepDeadline_.reset();
    }

   private:
    CSmtp& session_;
    bool outermost_;
  };
  void SetResult(ResultCode code, std::string_view prefix);
  void SetServerSays(const SmtpReply& reply);
  void ReadFailure();
  // False, with the error text set, when the server has sent something that no command sent so far asked for.
  bool NothingUnanswered();
  // The parameters of MAIL FROM that the envelope and the content need (RFC 6152, RFC 6531); fails, naming the
  // address, when an address that is not ASCII meets a server without SMTPUTF8, and fails the data when the content
  // holds 8-bit bytes that the server does not take.
  bool ChooseMailParameters(std::string_view sender, const std::vector<std::string>& recipients,
                            const TextPieces& content);
  bool AddressesAreSafe(std::string_view sender, const std::vector<std::string>& recipients);
  // The RSET still owed, sent on its own where the next envelope is not pipelined.
  bool SettleOwedReset();
  // The reply to MAIL FROM, which begins the message.
  bool ExpectMailReply();
  // MAIL FROM, then one RCPT TO for each recipient, each answered before the next command goes.
  bool SendSenderAndRecipients(std::string_view sender, const std::vector<std::string>& recipients, int32_t dsnBits);
  void ForgetServer();
  // The MX lookup when no server is set, the server list and authentication, each failure with its code.
  bool OpenConnection(const CSmtpMessage& message);
  // QUIT after a failure that the client decided on between commands; the failure stays the result.
  void QuitKeepingFailure();
  // Fails as the recipients' step when the message has no envelope recipient.
  bool HasEnvelopeRecipients(const CSmtpMessage& message);
  bool ExpectReply(char digit);
  // Runs the message builder, and turns what it throws into the data step's failure.
  bool GenerateContent(const std::function<void()>& build);
  // Hands the HTTP client's failure to the session's result.
  void TakeHttpFailure(const class CHttpMailClient& client);

  // The proxy's reply of exactly `count` bytes, from the receive buffer and then the socket.
  bool ProxyReceiveExact(std::string& out, size_t count);
  // One HTTP response of the proxy: its head, and its body skipped when asked.
  bool ReadProxyResponse(int& status, std::string& head, bool readBody);
  bool Socks5Login();
  bool ProxyFail(std::string text);
  bool ProxySocketError(int error, std::string_view tag = "PROXY_SOCKET_ERROR");
  bool ProxyNtlm(const std::string& firstHead);
  bool SendProxyRequest(std::string_view authorization);
  // Appends the bytes as they are to the log file, which stays open until Close or another LogFileName.
  bool AppendToLogFile(std::string_view bytes);

  SessionListener* listener_ = nullptr;
  const AbortSignal* abortWord_ = nullptr;
  AbortSignal ownAbortWord_;
  uint32_t connectionOpen_ = 0;
  int64_t lastUseTime_ = 0;
  std::string recipientDomain_;
  std::string connectedEntry_;
  uint32_t messageCount_ = 0;
  bool terminated_ = false;
  std::string receiveBuffer_;
  CFileHandle logFile_;
  // The name logFile_ was opened with; empty while it is closed.
  std::string logFileOpened_;
  bool serverPipelining_ = false;
  bool serverDsn_ = false;
  uint32_t tlsUp_ = 0;
  std::string currentHost_;
  std::vector<std::string> capabilities_;
  std::vector<std::string> authMechanisms_;
  std::string errorText_;
  ResultCode resultCode_ = ResultCode::Success;
  std::string errorPrefix_;
  CSocketConnector connector_;
  // The port of the entry being connected, which a proxy tunnel asks for.
  uint32_t currentPort_ = 0;
  VKSSLHandle tls_ = kInvalidTlsHandle;
  std::string authenticatedUser_;
  bool connectionBroken_ = false;
  std::optional<Clock::time_point> stepDeadline_;
  // Set before connecting when the message needs what only EHLO can ask for: 8-bit content or an address that is
  // not ASCII.
  bool needsExtensions_ = false;
  // Whether the last wait for the socket ended by the time-out.
  bool lastWaitTimedOut_ = false;
  // Set by readiness in any direction; auto-reset, so that a wait takes what it was woken by.
  UniqueKernelHandle socketEvent_;
  // What is known of the socket's receive side since the last wake. Unknown: the next read is made before any wait.
  // Empty: a recv said "would block", so whatever arrives now sets the event and the next read waits at once. Quiet:
  // the system held nothing at the last look, which costs no read; the next read waits at once too, but only for a
  // short first look, since a close that came with the last reply may have spent its event already: a read after it
  // tells. Drained: a read took less than it asked for, so it took all there was; the next read waits at once, as after
  // a look, but a look for unasked replies still looks, since the read may have been a while ago.
  enum class Received : uint8_t { Unknown, Empty, Quiet, Drained };
  Received received_ = Received::Unknown;
  // What follows the path in MAIL FROM, each with its blank before it.
  std::string mailParameters_;
  // The RSET after the last message is still to go, with the next envelope.
  bool resetOwed_ = false;
  // The server has answered the MAIL FROM of the envelope being sent.
  bool messageBegun_ = false;
};
