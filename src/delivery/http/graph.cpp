// Microsoft Graph: the roads that go through a draft. A large message becomes a draft made of its body, to which
// every other part is attached (small ones in one request, large ones through an upload session), and is then sent.
#include "delivery/http/http_mail_client.h"
#include "foundation/base64.h"
#include "foundation/format.h"
#include "foundation/header_lines.h"
#include "foundation/json.h"
#include "foundation/text.h"
#include "message/mime_part.h"

namespace {

// An attachment up to this size goes in one JSON request; a larger one through an upload session.
constexpr size_t kAttachmentLimit = 0x200000;
constexpr size_t kUploadChunk = 0x100000;
constexpr uint64_t kSendAllowance = 1024;

// A signed or encrypted message is one whole: taken apart, its signature would no longer match or its content
// would be lost.
bool IsSecured(std::string_view message) {
  const std::string_view headers = message.substr(0, FindBodyStart(message).value_or(message.size()));
  const std::string_view type = GetHeaderMainValue(GetHeaderValueOrEmpty(headers, "Content-Type"));
  return EqualsNoCase(type, "multipart/signed") || EqualsNoCase(type, "multipart/encrypted")
         || EqualsNoCase(type, "application/pkcs7-mime") || EqualsNoCase(type, "application/x-pkcs7-mime");
}

bool IsWithin(const CMimePart& part, const CMimePart* ancestor) {
  if (!ancestor) return false;
  if (&part == ancestor) return true;
  for (const auto& child : ancestor->Children())
    if (IsWithin(part, child.get())) return true;
  return false;
}

std::string NameForUnnamed(const CMimePart& part) {
  if (StartsWithNoCase(part.ContentType(), "text/html")) return "unnamed.htm";
  if (StartsWithNoCase(part.ContentType(), "text/")) return "unnamed.txt";
  if (EqualsNoCase(part.ContentType(), "message/rfc822")) return "unnamed.eml";
  return "unnamed.dat";
}

// The name of an attachment and whether it stands in the body, as both kinds of request write them.
std::string NameFields(const CMimeAttachment& attachment) {
  std::string fields = "\"name\": \"" + JsonEscape(attachment.fileName) + "\",";
  if (attachment.isInline)
    fields += "\"isInline\": true,\"contentId\": \"" + JsonEscape(attachment.contentId) + "\",";
  else
    fields += "\"isInline\": false,";
  return fields;
}

}  // namespace

// What the body carries stays in the body; every other leaf is attached, whether or not it is marked as an
// attachment, so that nothing of the message is lost.
void CMimeParts::CollectAttachments(const CMimePart& part, const CMimePart* body) {
  if (IsWithin(part, body) && !part.IsAttachment()) {
    for (const auto& child : part.Children())
      CollectAttachments(*child, body);
    return;
  }
  std::string bytes;
  const bool leaf = part.Children().empty();
  if ((part.IsAttachment() || leaf) && part.DecodeBody(bytes)) {
    CMimeAttachment attachment;
    attachment.fileName = part.FileName().empty() ? NameForUnnamed(part) : part.FileName();
    attachment.contentId = part.ContentId();
    attachment.isInline = part.Inline();
    attachment.bytes = std::move(bytes);
    attachments.push_back(std::move(attachment));
    return;
  }
  for (const auto& child : part.Children())
    CollectAttachments(*child, body);
}

void CMimeParts::ExtractBody(const CMimePart& root, const CMimePart* body) {
  if (body == &root) {
    root.Serialize(bodyMime);
    return;
  }
  std::string headers = root.GetHeaderText();
  for (const std::string_view name : {"Content-Type", "Content-Disposition", "Content-Id", "Content-Transfer-Encoding"})
    RemoveHeader(headers, name, Occurrences::All);
  bodyMime = Trimmed(headers, " \r\n\t");
  bodyMime += "\r\n";
  if (body) body->Serialize(bodyMime);
}

void CMimeParts::Parse(std::string_view message) {
  bodyMime.clear();
  attachments.clear();
  const auto root = CMimePart::Create(message);
  const CMimePart* body = CMimePart::FindAlternative(*root);
  ExtractBody(*root, body);
  // A message that is all body has nothing to attach.
  if (body != root.get()) CollectAttachments(*root, body);
}

bool CHttpMailClient::GraphCreateDraft(std::string_view base64, std::string& draftId) {
  const std::string url = GetGraphUserUrl() + "messages";
  std::string response;
  if (!Open(&url, "POST") || !PostData(base64, "text/plain", &response)) return false;
  draftId = JsonGetStringValue(response, "id");
  if (draftId.empty()) {
    errorText_ = "SERVER_ERROR: The server created no draft (its answer holds no \"id\").";
    session_.WriteLog(errorText_ + "\r\n");
    return false;
  }
  return true;
}

bool CHttpMailClient::GraphSaveDraft(std::string_view message) {
  const std::string base64 = Base64Encode(message);
  progressTotal_ += base64.size();
  progressSent_ = 0;
  std::string draftId;
  if (!GraphCreateDraft(base64, draftId)) return false;
  FireSending(progressTotal_, progressTotal_);
  return true;
}

bool CHttpMailClient::GraphSendLarge(std::string_view message, bool draftOnly) {
  if (IsSecured(message)) {
    if (draftOnly) return GraphSaveDraft(message);
    return Open(nullptr) && PostMessage(message);
  }
  CMimeParts parts;
  parts.Parse(message);
  const std::string base64 = Base64Encode(parts.bodyMime);
  progressTotal_ = base64.size() + kSendAllowance;
  for (const CMimeAttachment& attachment : parts.attachments)
    progressTotal_ += attachment.bytes.size();
  progressSent_ = 0;
  std::string draftId;
  if (!GraphCreateDraft(base64, draftId)) return false;
  uint64_t local = base64.size();
  if (progressSent_ < local) FireSending(local, progressTotal_);
  for (const CMimeAttachment& attachment : parts.attachments) {
    local += attachment.bytes.size();
    const bool added = attachment.bytes.size() > kAttachmentLimit ? GraphUploadAttachment(attachment, draftId)
                                                                  : GraphAddAttachment(attachment, draftId);
    if (!added) return false;
    if (progressSent_ < local) FireSending(local, progressTotal_);
  }
  if (!draftOnly && !GraphSendDraft(draftId)) return false;
  FireSending(progressTotal_, progressTotal_);
  return true;
}

bool CHttpMailClient::GraphAddAttachment(const CMimeAttachment& attachment, const std::string& draftId) {
  const std::string url = GetGraphUserUrl() + "messages/" + EscapePathSegment(draftId) + "/attachments/";
  if (!Open(&url, "POST")) return false;
  std::string body = "{\"@odata.type\": \"#microsoft.graph.fileAttachment\"," + NameFields(attachment);
  body += "\"contentBytes\": \"";
  AppendBase64(body, attachment.bytes);
  body += "\"}";
  return PostData(body, "application/json");
}

bool CHttpMailClient::GraphUploadAttachment(const CMimeAttachment& attachment, const std::string& draftId) {
  const std::string url =
      GetGraphUserUrl() + "messages/" + EscapePathSegment(draftId) + "/attachments/createUploadSession";
  if (!Open(&url, "POST")) return false;
  const size_t size = attachment.bytes.size();
  std::string body = "{\"AttachmentItem\":{\"attachmentType\": \"file\"," + NameFields(attachment);
  body += FormatString("\"size\": %zu }}", size);
  std::string response;
  if (!PostData(body, "application/json", &response)) return false;
  const std::string uploadUrl = JsonGetStringValue(response, "uploadUrl");
  if (uploadUrl.empty()) {
    errorText_ = "SERVER_ERROR: The server opened no upload session (its answer holds no \"uploadUrl\").";
    session_.WriteLog(errorText_ + "\r\n");
    return false;
  }
  for (size_t offset = 0; offset < size;) {
    const size_t chunk = std::min(size - offset, kUploadChunk);
    if (!OpenAnonymous(uploadUrl, "PUT")
        || !SetHeader("Content-Range", FormatString("bytes %zu-%zu/%zu", offset, offset + chunk - 1, size))
        || !PostData(std::string_view(attachment.bytes).substr(offset, chunk), "application/octet-stream"))
      return false;
    offset += chunk;
  }
  return true;
}

bool CHttpMailClient::GraphSendDraft(const std::string& draftId) {
  const std::string url = GetGraphUserUrl() + "messages/" + EscapePathSegment(draftId) + "/send";
  return Open(&url, "POST") && PostData({}, "text/plain");
}
