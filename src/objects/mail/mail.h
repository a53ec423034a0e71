// The Mail object: a client composes one message on it and delivers it. It owns the message by value, and keeps the
// properties that belong to neither the message nor the delivery session.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "com/event_source.h"
#include "delivery/session.h"
#include "foundation/handles.h"
#include "foundation/winsock.h"
#include "idl/interfaces.h"
#include "message/loader.h"
#include "message/message.h"
#include "objects/events/mail_events.h"

// The code and description of the last failure. A worker thread and the client's thread share them.
class MailErrorState {
 public:
  LONG Code() const { return code_; }
  void SetCode(LONG code) { code_ = code; }
  std::string Description() const;
  void SetDescription(std::string description);

 private:
  std::atomic<LONG> code_ = 0;
  mutable std::mutex lock_;
  std::string description_;
};

class CMail final : public EventSource<IMail, CProxy_IMailEvents>, private SessionListener {
 public:
  CMail();
  ~CMail() override;

  // ---- Properties
  STDMETHODIMP get_BodyFormat(LONG* pVal) override;
  STDMETHODIMP put_BodyFormat(LONG newVal) override;
  STDMETHODIMP get_BodyText(BSTR* pVal) override;
  STDMETHODIMP put_BodyText(BSTR newVal) override;
  STDMETHODIMP get_Charset(BSTR* pVal) override;
  STDMETHODIMP put_Charset(BSTR newVal) override;
  STDMETHODIMP get_From(BSTR* pVal) override;
  STDMETHODIMP put_From(BSTR newVal) override;
  STDMETHODIMP get_FromAddr(BSTR* pVal) override;
  STDMETHODIMP put_FromAddr(BSTR newVal) override;
  STDMETHODIMP get_LogFileName(BSTR* pVal) override;
  STDMETHODIMP put_LogFileName(BSTR newVal) override;
  STDMETHODIMP get_Subject(BSTR* pVal) override;
  STDMETHODIMP put_Subject(BSTR newVal) override;
  STDMETHODIMP get_ReplyTo(BSTR* pVal) override;
  STDMETHODIMP put_ReplyTo(BSTR newVal) override;
  STDMETHODIMP get_Priority(LONG* pVal) override;
  STDMETHODIMP put_Priority(LONG newVal) override;
  STDMETHODIMP get_Version(BSTR* pVal) override;
  STDMETHODIMP get_Asynchronous(LONG* pVal) override;
  STDMETHODIMP put_Asynchronous(LONG newVal) override;
  STDMETHODIMP get_AltBody(BSTR* pVal) override;
  STDMETHODIMP put_AltBody(BSTR newVal) override;
  STDMETHODIMP get_Anonymous(LONG* pVal) override;
  STDMETHODIMP put_Anonymous(LONG newVal) override;
  STDMETHODIMP get_KeepConnection(LONG* pVal) override;
  STDMETHODIMP put_KeepConnection(LONG newVal) override;
  STDMETHODIMP get_TransferEncoding(LONG* pVal) override;
  STDMETHODIMP put_TransferEncoding(LONG newVal) override;
  STDMETHODIMP get_ComputerName(BSTR* pVal) override;
  STDMETHODIMP put_ComputerName(BSTR newVal) override;
  STDMETHODIMP get_BodyFormatEx(BSTR* pVal) override;
  STDMETHODIMP put_BodyFormatEx(BSTR newVal) override;
  STDMETHODIMP get_HeaderEncoding(LONG* pVal) override;
  STDMETHODIMP put_HeaderEncoding(LONG newVal) override;
  STDMETHODIMP get_TryAllSmtpServers(LONG* pVal) override;
  STDMETHODIMP put_TryAllSmtpServers(LONG newVal) override;
  STDMETHODIMP get_RawModeEnable(LONG* pVal) override;
  STDMETHODIMP put_RawModeEnable(LONG newVal) override;
  STDMETHODIMP get_WrapEmailAddr(LONG* pVal) override;
  STDMETHODIMP put_WrapEmailAddr(LONG newVal) override;
  STDMETHODIMP get_IsTaskCompleted(VARIANT_BOOL* pVal) override;
  STDMETHODIMP get_raw_Content(BSTR* pVal) override;
  STDMETHODIMP put_raw_Content(BSTR newVal) override;
  STDMETHODIMP get_SignerCert(ICertificate** pVal) override;
  STDMETHODIMP put_SignerCert(ICertificate* newVal) override;
  STDMETHODIMP get_RecipientsCerts(ICertificateCollection** pVal) override;
  STDMETHODIMP get_ReturnPath(BSTR* pVal) override;
  STDMETHODIMP put_ReturnPath(BSTR newVal) override;
  STDMETHODIMP get_SpecialFlags(LONG* pVal) override;
  STDMETHODIMP put_SpecialFlags(LONG newVal) override;
  STDMETHODIMP get_DisplayTo(BSTR* pVal) override;
  STDMETHODIMP put_DisplayTo(BSTR newVal) override;
  STDMETHODIMP get_Date(DATE* pVal) override;
  STDMETHODIMP put_Date(DATE newVal) override;
  STDMETHODIMP get_MessageID(BSTR* pVal) override;
  STDMETHODIMP put_MessageID(BSTR newVal) override;
  STDMETHODIMP get_NoWrapBody(LONG* pVal) override;
  STDMETHODIMP put_NoWrapBody(LONG newVal) override;
  STDMETHODIMP get_EncryptionAlgorithm(LONG* pVal) override;
  STDMETHODIMP put_EncryptionAlgorithm(LONG newVal) override;
  STDMETHODIMP get_DK_PublicKey(BSTR* pVal) override;
  STDMETHODIMP get_ReadReceipt(VARIANT_BOOL* pVal) override;
  STDMETHODIMP put_ReadReceipt(VARIANT_BOOL newVal) override;
  STDMETHODIMP get_Recipients(VARIANT* pVal) override;
  STDMETHODIMP get_Style(LONG* pVal) override;
  STDMETHODIMP put_Style(LONG newVal) override;
  STDMETHODIMP get_AutoCalendar(LONG* pVal) override;
  STDMETHODIMP put_AutoCalendar(LONG newVal) override;
  STDMETHODIMP get_AttachmentCount(LONG* pVal) override;
  STDMETHODIMP get_Sender(BSTR* pVal) override;
  STDMETHODIMP put_Sender(BSTR newVal) override;
  STDMETHODIMP get_SMIMERFCCompatibility(VARIANT_BOOL* pVal) override;
  STDMETHODIMP put_SMIMERFCCompatibility(VARIANT_BOOL newVal) override;
  STDMETHODIMP get_MimeSplitor(BSTR* pVal) override;
  STDMETHODIMP put_MimeSplitor(BSTR newVal) override;
  STDMETHODIMP get_SignatureHashAlgorithm(LONG* pVal) override;
  STDMETHODIMP put_SignatureHashAlgorithm(LONG newVal) override;
  STDMETHODIMP get_AttachmentEncoding(LONG* pVal) override;
  STDMETHODIMP put_AttachmentEncoding(LONG newVal) override;
  STDMETHODIMP get_SignatureEncryptionAlgorithm(LONG* pVal) override;
  STDMETHODIMP put_SignatureEncryptionAlgorithm(LONG newVal) override;
  STDMETHODIMP get_OaepHashAlgorithm(LONG* pVal) override;
  STDMETHODIMP put_OaepHashAlgorithm(LONG newVal) override;
  STDMETHODIMP put_DkimSignerConfig(IDkimConfig* newVal) override;
  STDMETHODIMP get_DkimSignerConfig(IDkimConfig** pVal) override;
  STDMETHODIMP put_MultipartReportType(BSTR newVal) override;
  STDMETHODIMP get_MultipartReportType(BSTR* pVal) override;

  // ---- Message methods and the error state
  STDMETHODIMP AddAttachment(BSTR strFile, LONG* pVal) override;
  STDMETHODIMP AddRecipient(BSTR strName, BSTR strAddress, LONG Flags, LONG* pVal) override;
  STDMETHODIMP ClearAttachment() override;
  STDMETHODIMP ClearRecipient() override;
  STDMETHODIMP ConvertHTML(LONG Flags) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP AddAttachmentEx(BSTR strFile, BSTR strAlt, LONG* pVal) override;
  STDMETHODIMP AddInline(BSTR strFile, BSTR* pVal) override;
  STDMETHODIMP AddInlineEx(BSTR strFile, BSTR strAlt, BSTR* pVal) override;
  STDMETHODIMP ClearInline() override;
  STDMETHODIMP SaveMail(BSTR strFile, LONG* pVal) override;
  STDMETHODIMP AddHeader(BSTR strHeader, BSTR strValue, LONG* pVal) override;
  STDMETHODIMP ClearHeader() override;
  STDMETHODIMP GetLastError(LONG* pVal) override;
  STDMETHODIMP GetLastErrDescription(BSTR* pVal) override;
  STDMETHODIMP SetMailer(BSTR Mailer) override;
  STDMETHODIMP AddRecipientEx(BSTR AddressList, LONG Flags, LONG* pVal) override;
  STDMETHODIMP AddAttachments(BSTR sPath, LONG* pVal) override;
  STDMETHODIMP SaveMailEx(BSTR PickupPath, LONG* pVal) override;
  STDMETHODIMP GetEmailContent(BSTR* pVal) override;
  STDMETHODIMP GetEmailHeaders(BSTR* pVal) override;
  STDMETHODIMP GetAllRecipients(BSTR* pVal) override;
  STDMETHODIMP GetSenderAddr(BSTR* pVal) override;
  STDMETHODIMP CreateFolder(BSTR FolderName, LONG* pVal) override;
  STDMETHODIMP DeleteFile(BSTR FileName, LONG* pVal) override;
  STDMETHODIMP AddAttachment1(BSTR FileName, VARIANT Stream, LONG* pVal) override;
  STDMETHODIMP AppendBody(BSTR BodyText, LONG bAlt) override;
  STDMETHODIMP AddInline1(BSTR FileName, VARIANT Stream, BSTR* pVal) override;
  STDMETHODIMP ClearHeaderEx(BSTR HeaderName) override;
  STDMETHODIMP GetEmailChunk(VARIANT* pVal) override;
  STDMETHODIMP AddAttachmentCT(BSTR FileName, BSTR ContentType, LONG* pVal) override;
  STDMETHODIMP SetAttHeader(LONG Index, BSTR HeaderKey, BSTR HeaderValue) override;

  // ---- Delivery settings, kept in the session
  STDMETHODIMP get_ServerAddr(BSTR* pVal) override;
  STDMETHODIMP put_ServerAddr(BSTR newVal) override;
  STDMETHODIMP get_ServerPort(LONG* pVal) override;
  STDMETHODIMP put_ServerPort(LONG newVal) override;
  STDMETHODIMP get_Timeout(LONG* pVal) override;
  STDMETHODIMP put_Timeout(LONG newVal) override;
  STDMETHODIMP get_UserName(BSTR* pVal) override;
  STDMETHODIMP put_UserName(BSTR newVal) override;
  STDMETHODIMP get_Password(BSTR* pVal) override;
  STDMETHODIMP put_Password(BSTR newVal) override;
  STDMETHODIMP get_DeliveryNotification(LONG* pVal) override;
  STDMETHODIMP put_DeliveryNotification(LONG newVal) override;
  STDMETHODIMP get_SSL_ignorecerterror(LONG* pVal) override;
  STDMETHODIMP put_SSL_ignorecerterror(LONG newVal) override;
  STDMETHODIMP get_SSL_starttls(LONG* pVal) override;
  STDMETHODIMP put_SSL_starttls(LONG newVal) override;
  STDMETHODIMP get_LogLevel(LONG* pVal) override;
  STDMETHODIMP put_LogLevel(LONG newVal) override;
  STDMETHODIMP WriteLog(BSTR LogContent) override;
  STDMETHODIMP get_LocalIP(BSTR* pVal) override;
  STDMETHODIMP put_LocalIP(BSTR newVal) override;
  STDMETHODIMP get_AuthType(LONG* pVal) override;
  STDMETHODIMP put_AuthType(LONG newVal) override;
  STDMETHODIMP get_SocksProxyServer(BSTR* pVal) override;
  STDMETHODIMP put_SocksProxyServer(BSTR newVal) override;
  STDMETHODIMP get_SocksProxyUser(BSTR* pVal) override;
  STDMETHODIMP put_SocksProxyUser(BSTR newVal) override;
  STDMETHODIMP get_SocksProxyPassword(BSTR* pVal) override;
  STDMETHODIMP put_SocksProxyPassword(BSTR newVal) override;
  STDMETHODIMP get_SocksProxyPort(LONG* pVal) override;
  STDMETHODIMP put_SocksProxyPort(LONG newVal) override;
  STDMETHODIMP get_ProxyProtocol(LONG* pVal) override;
  STDMETHODIMP put_ProxyProtocol(LONG newVal) override;
  STDMETHODIMP get_DnsServerIP(BSTR* pVal) override;
  STDMETHODIMP put_DnsServerIP(BSTR newVal) override;
  STDMETHODIMP get_Protocol(LONG* pVal) override;
  STDMETHODIMP put_Protocol(LONG newVal) override;
  STDMETHODIMP get_Alias(BSTR* pVal) override;
  STDMETHODIMP put_Alias(BSTR newVal) override;
  STDMETHODIMP get_Drafts(BSTR* pVal) override;
  STDMETHODIMP put_Drafts(BSTR newVal) override;
  STDMETHODIMP get_HttpProxyAuthType(LONG* pVal) override;
  STDMETHODIMP put_HttpProxyAuthType(LONG newVal) override;
  STDMETHODIMP get_PIPELINING(VARIANT_BOOL* pVal) override;
  STDMETHODIMP put_PIPELINING(VARIANT_BOOL newVal) override;
  STDMETHODIMP get_IgnoreDeliveryNotificationError(LONG* pVal) override;
  STDMETHODIMP put_IgnoreDeliveryNotificationError(LONG newVal) override;
  STDMETHODIMP get_IPv6Policy(LONG* pVal) override;
  STDMETHODIMP put_IPv6Policy(LONG newVal) override;
  STDMETHODIMP get_LocalIP6(BSTR* pVal) override;
  STDMETHODIMP put_LocalIP6(BSTR newVal) override;
  STDMETHODIMP get_SaveCopy(VARIANT_BOOL* pVal) override;
  STDMETHODIMP put_SaveCopy(VARIANT_BOOL newVal) override;
  STDMETHODIMP put_ConnectType(LONG newVal) override;
  STDMETHODIMP get_ConnectType(LONG* pVal) override;
  STDMETHODIMP put_EWSImpersonatedUser(BSTR newVal) override;
  STDMETHODIMP get_EWSImpersonatedUser(BSTR* pVal) override;

  // ---- Sending, drafts, tests, termination and the connection
  STDMETHODIMP SendMail(LONG* pVal) override;
  STDMETHODIMP TestEmailAddr(LONG* pVal) override;
  STDMETHODIMP SaveAsDraft(LONG* pVal) override;
  STDMETHODIMP Terminate() override;
  STDMETHODIMP Quit() override;
  STDMETHODIMP Close() override;
  STDMETHODIMP SSL_init(LONG* pVal) override;
  STDMETHODIMP SSL_uninit() override;
  STDMETHODIMP get_SSL_enabled(LONG* pVal) override;
  STDMETHODIMP GetEmailServer(BSTR EmailAddr, BSTR* pVal) override;
  STDMETHODIMP GetAllEmailServers(BSTR EmailAddr, BSTR* pVal) override;

  // ---- Loading and import, and the queue hand-off
  STDMETHODIMP ImportMail(BSTR strFile, LONG* pVal) override;
  STDMETHODIMP ImportMailEx(BSTR strFile, LONG* pVal) override;
  STDMETHODIMP ImportHtml(BSTR html, BSTR BasePath, LONG* pVal) override;
  STDMETHODIMP SendMailToQueue(LONG* pVal) override;
  STDMETHODIMP LoadMessage(BSTR FileName, LONG* pVal) override;
  STDMETHODIMP LoadMessageChunk(VARIANT newVal, LONG* pVal) override;
  STDMETHODIMP SendMailToQueueEx(BSTR Instant, LONG* pVal) override;
  STDMETHODIMP LoadRawMessage(BSTR FileName, LONG Flag, LONG* pVal) override;
  STDMETHODIMP PostToRemoteQueue(BSTR Instance, BSTR URL, BSTR User, BSTR Password, LONG* pVal) override;

 protected:
  void FinalRelease() override;

 private:
  // Sets the description of error 87 (the parameter is incorrect) with the tag; the code stays as it was.
  void ArgumentError(std::string_view tag);
  // Copies the message's own error text.
  void MessageError() { error_.SetDescription(message_.lastError); }
  // The result of a message operation that returns true on success: 0, or 1 with the message's error text.
  LONG Outcome(bool succeeded);
  std::string FromCharset(BSTR text) const;
  Bstr ToCharset(std::string_view text) const;
  // A connection kept from an earlier send may serve only the server and login it was made for.
  void DropKeptConnection() { keptConnection_ = 0; }

  // Loading: the steps that LoadMessage and LoadMessageChunk share, and the address headers that LoadRawMessage
  // reads as well.
  void BeginLoad();
  // Gives the loader the whole file; false with the description of why it could not be read.
  bool ReadMessageFile(BSTR fileName, std::string_view tag);
  LONG FinishLoad(bool fromFile);
  void LoadAddressHeaders();

  // ---- Sending
  enum class Operation { Send, Test, Draft };
  // Clears the last error code and description, and the session's error text.
  void ClearErrorState();
  // Waits, taking incoming calls, until no worker of an earlier operation uses the session any more.
  void WaitForSession();
  // Marks a new operation as running on the calling thread and returns its number; 0 when this thread is already
  // inside the dialogue of one.
  uint64_t BeginOnCallersThread(std::string_view tag);
  void EndOnCallersThread(uint64_t id);
  // Runs `dialogue` as an operation on the caller's thread, from a cleared error state; 1 when it cannot begin.
  template <typename Dialogue>
  LONG OnCallersThread(std::string_view tag, Dialogue&& dialogue);
  // The end of a dialogue on the caller's thread: a failure is recorded and closes the connection, then the closing
  // events fire. The result of the operation.
  LONG EndDialogue(bool succeeded);
  LONG SendMailSync();
  LONG TestEmailAddrSync();
  LONG SaveAsDraftSync();
  // Start the worker of SendMail or TestEmailAddr, and of SaveAsDraft: 0 when it runs.
  LONG SendMailAsync(Operation operation);
  LONG SaveAsDraftAsync();
  LONG StartWorker(Operation operation, std::string_view tag);
  // The worker's frame: it gives the session back on every path, then fires the closing events and ends the
  // operation, unless it was terminated or superseded meanwhile.
  void RunWorker(Operation operation, uint64_t id);
  // What the worker does with the session; true on success.
  bool SendMailThreadProc(Operation operation, uint64_t id);
  bool SaveAsDraftThreadProc(uint64_t id);
  // Keeps the session's failure for the operation `id` while it is the current one, and closes the connection.
  // Always false.
  bool KeepWorkerFailure(uint64_t id);
  // RSET and a kept connection, or QUIT, after a successful SMTP operation.
  void CompleteSend();
  void RefuseDraft();
  // OnError with the last error code and description, then OnClosed.
  void FireFailure();
  void KeepFailure();

  // ---- Queue hand-off
  // The queue header block and the message text; throws std::invalid_argument for a value that would break out
  // of its place in the block.
  std::string BuildQueueText(bool forPipe);
  bool PrepareQueueText(bool forPipe, std::string& text);

  // Fires an event of the session unless it comes from the worker of an operation that was terminated or
  // superseded.
  template <typename Fire>
  void Relay(Fire&& fire);
  void EndWorkerEvent();
  // Whether the caller is inside an event of this object's worker: on the worker itself, or in the single-threaded
  // apartment whose sink the worker is calling.
  bool CalledFromInsideAnEvent();
  // True, with the description of the refusal, when the caller is inside an event of a worker that holds the
  // session, and so would wait for itself.
  bool RefusedInsideWorkerEvent(std::string_view tag);

  // SessionListener: what the session reports reaches the sinks.
  void OnConnected() override;
  void OnAuthenticated() override;
  void OnSending(int64_t sent, int64_t total) override;
  void OnSendCommand(std::string_view text) override;
  void OnServerRespond(std::string_view text) override;
  void OnWriteLog(std::string_view text) override;
  bool TakesLog() const override;
  void OnError(int code, std::string_view description) override;
  void OnClosed() override;

  WinsockUse winsock_;
  CSmtpMessage message_;
  CSmtp session_;
  LONG rawModeEnable_ = 0;
  LONG asynchronous_ = 0;
  MailErrorState error_;
  LONG keepConnection_ = 0;
  std::atomic<uint32_t> taskCompleted_ = 1;
  // Kept for the property alone: the session always tries the entries of ServerAddr one after the other until one
  // connects.
  LONG tryAllSmtpServers_ = 1;
  std::atomic<uint32_t> keptConnection_ = 0;
  UINT charsetCodePage_ = CP_UTF8;
  MessageLoader loader_;

  static constexpr uint32_t kNoWorker = 0xFFFFFFFF;
  // Guards the operation number, the worker's id and the ends of operations, so that a worker whose operation was
  // terminated or superseded leaves the state of the next one alone.
  std::mutex operationLock_;
  std::atomic<uint64_t> operation_ = 0;
  std::atomic<uint32_t> workerThreadId_ = kNoWorker;
  // Signalled while no worker uses the session.
  UniqueKernelHandle sessionFree_;
  // The same, as a word that a send can look at without a call into the system; set before the event is reset and
  // cleared before it is signalled.
  std::atomic<bool> sessionBusy_ = false;
  // Set while an operation on a caller's thread is in its dialogue, against a second one from inside its events.
  bool runningOnCaller_ = false;
  // The object whose worker the caller's thread was, while an operation runs on that thread.
  const void* callerWasWorkerOf_ = nullptr;
  // The worker's events on their way to the sinks; signalled while there are none. Guarded by the operation lock.
  int workerEvents_ = 0;
  // The logical thread of the current operation's worker, which COM passes on with every call made from inside
  // its events. Guarded by the operation lock.
  GUID workerThread_{};
  // The operation whose worker has begun to fire its closing events. Guarded by the operation lock.
  uint64_t reporting_ = 0;
  UniqueKernelHandle eventsQuiet_;
};
