// Delivers one message through a mail service's web interface in place of SMTP: Exchange Web Services, Exchange
// WebDAV, the Gmail API or Microsoft Graph, as the session's Protocol says. The session creates one client per send
// (and per Graph draft), reads its outcome and deletes it. Settings, log and events all come from the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/http/http_request.h"
#include "delivery/session.h"

// One attachment cut out of a large message for Microsoft Graph.
struct CMimeAttachment {
  std::string fileName;  // UTF-8
  std::string contentId;
  bool isInline = false;
  std::string bytes;
};

class CMimePart;

// A built message taken apart into the body, which becomes the draft, and every other part, which is attached.
struct CMimeParts {
  std::string bodyMime;
  std::vector<CMimeAttachment> attachments;

  void Parse(std::string_view message);

 private:
  // The message's own header lines, without those of its content, continued by the body part's.
  void ExtractBody(const CMimePart& root, const CMimePart* body);
  // Depth first, a part before its children.
  void CollectAttachments(const CMimePart& part, const CMimePart* body);
};

class CHttpMailClient {
 public:
  explicit CHttpMailClient(CSmtp& session) : session_(session) {}
  CHttpMailClient(const CHttpMailClient&) = delete;
  CHttpMailClient& operator=(const CHttpMailClient&) = delete;

  bool Send(std::string_view message, const AbortSignal* abortWord);
  bool SaveAsDraft(std::string_view message, const AbortSignal* abortWord);

  std::string GetErrorText() const;
  ResultCode GetErrorCategory() const;
  bool IsTerminated() const { return terminated_; }

  // --- URLs of the services ---
  std::string GetDefaultUrl() const;
  std::string GetEwsUrl() const;
  std::string GetWebDavMailboxUrl() const;
  std::string GetGmailSendUrl() const;
  std::string GetGraphSendMailUrl() const;
  std::string GetGraphUserUrl() const;

  std::string GetImpersonatedUser();

 private:
  // A null URL is the service's own.
  bool Open(const std::string* url, std::string_view method = "POST");
  bool OpenAnonymous(const std::string& url, std::string_view method);
  // Time-outs, the certificate policy and the proxy, for the next request.
  void Prepare();
  // The request with the session's login, or its bearer token, and the mailbox it acts for.
  bool OpenWithCredentials(const std::string& target, std::string_view method);
  bool PostMessage(std::string_view message);
  bool PostData(std::string_view bytes, std::string_view contentType, std::string* response = nullptr);
  // Sends the opened request and waits for its answer; false when it failed or was aborted. `onConnected` runs
  // once the server has been reached.
  bool Exchange(std::string body, const std::function<void()>& onConnected = {});
  uint32_t CheckStatus();
  bool HandleSuccess(std::string_view response);
  bool SetHeader(std::string_view name, std::string_view value);
  bool AbortRequested();
  void ComFailure(std::string_view description, std::string_view fallback = "Unknown exception (server no response).");

  void FireConnected();
  void FireAuthenticated();
  void FireSending(uint64_t sent, uint64_t total);

  bool CheckEwsResponse(std::string_view response);

  bool WebDavSend(std::string_view message);
  std::string GetDraftsFolderUrl();
  std::string WebDavSearchDrafts(bool& loginNeeded);
  // The drafts folder's URL from a SEARCH answer, or empty.
  std::string ParseDraftsFolder(std::string_view response);
  bool WebDavFormLogin();
  void CollectCookies(std::wstring_view headers);
  bool AddCookieHeaders();
  bool SendMove(const std::string& destination);

  bool GraphSaveDraft(std::string_view message);
  bool GraphSendLarge(std::string_view message, bool draftOnly);
  bool GraphCreateDraft(std::string_view base64, std::string& draftId);
  bool GraphAddAttachment(const CMimeAttachment& attachment, const std::string& draftId);
  bool GraphUploadAttachment(const CMimeAttachment& attachment, const std::string& draftId);
  bool GraphSendDraft(const std::string& draftId);

  CSmtp& session_;
  HttpRequest request_;
  std::vector<std::string> cookies_;
  std::string errorText_;
  bool terminated_ = false;
  const AbortSignal* abortWord_ = nullptr;
  bool eventsFired_ = false;
  uint64_t progressTotal_ = 0;
  uint64_t progressSent_ = 0;
  uint64_t reportedSent_ = 0;
};

// The EWS CreateItem request that sends the MIME text (and keeps a copy in Sent Items with `saveCopy`).
std::string BuildEwsCreateItemRequest(std::string_view message, std::string_view user, bool saveCopy);

// Escapes what would change a URL's path or query when the text stands in one segment.
std::string EscapePathSegment(std::string_view text);
