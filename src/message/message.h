// The message being composed: addresses, subject, bodies, attachments and inline parts, custom header lines, options
// and the security objects, and the builder that turns them into the complete text of the message.
//
// Texts are narrow. Unless a field says otherwise, a text is in the message's code page (`codePage`, the code page of
// `Charset`); the Mail object's setters convert before they store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "com/com_ptr.h"
#include "foundation/shared_text.h"
#include "foundation/text_pieces.h"
#include "idl/interfaces.h"
#include "message/header_map.h"

// The bits of `SpecialFlags`.
namespace SpecialFlag {
// An HTML body without AltBody gets a plain-text alternative made from it.
inline constexpr uint32_t AutoTextAlternative = 0x1;
// Part names follow the semicolon of their Content-Type and Content-Disposition lines after a space, not a fold.
inline constexpr uint32_t UnfoldedPartNames = 0x2;
// HTML import leaves "http://" and "https://" references as they are.
inline constexpr uint32_t KeepRemoteReferences = 0x4;
inline constexpr uint32_t NoXPriority = 0x10;
// The Cc recipients are left out of the SMTP envelope.
inline constexpr uint32_t NoCcInEnvelope = 0x20;
// The Date header stands before From instead of after Subject.
inline constexpr uint32_t DateBeforeFrom = 0x100;
inline constexpr uint32_t NoReceivedLine = 0x200;
// An attachment whose name ends in ".pdf" gets no Content-ID line.
inline constexpr uint32_t NoPdfContentId = 0x2000;
// A part of type message/rfc822 is sent as application/octet-stream.
inline constexpr uint32_t MessagePartsAsOctets = 0x8000;
}  // namespace SpecialFlag

// The kinds of recipient, shared with the Flags of IMail::AddRecipient: every other value means To.
namespace RecipientKind {
inline constexpr uint32_t To = 0;
inline constexpr uint32_t Cc = 1;
inline constexpr uint32_t Bcc = 2;
}  // namespace RecipientKind

// Values of `TransferEncoding` (body text); every other value writes the text as it is, as None does.
namespace BodyTransferEncoding {
inline constexpr uint32_t SevenBit = 1;
inline constexpr uint32_t None = 2;
inline constexpr uint32_t QuotedPrintable = 3;
inline constexpr uint32_t Base64 = 4;
// Never a value of the property: the encoding of text that is to go as it is and holds 8-bit bytes, on a road that
// carries 8-bit content (`deliveryRoad`).
inline constexpr uint32_t EightBit = 0x100;
}  // namespace BodyTransferEncoding

// What the server of a delivery takes beyond 7-bit text.
struct DeliveryRoad {
  // 8-bit content, labelled 8bit (RFC 6152).
  bool eightBitMime = false;
  // UTF-8 in header fields (RFC 6531, RFC 6532).
  bool smtpUtf8 = false;
};

// Values of `HeaderEncoding`; every other value writes header text as it is.
namespace HeaderTextEncoding {
inline constexpr uint32_t Raw = 0;
inline constexpr uint32_t BWords = 1;
inline constexpr uint32_t QWord = 2;
}  // namespace HeaderTextEncoding

// `AttachmentEncoding` 4 is base64; every other value puts the bytes in as they are.
inline constexpr uint32_t kAttachmentBase64 = 4;

// The header entry by which a pickup service learns the envelope sender of a saved message.
inline constexpr std::string_view kXSenderKey = "x-sender";

struct CMailAddress {
  CMailAddress() = default;
  // Both are trimmed of blanks and line breaks at both ends.
  CMailAddress(std::string_view address, std::string_view name);

  std::string name;
  std::string address;
};

// One attachment or inline part, its MIME text made when it was added.
struct CAttachment {
  CAttachment() = default;
  // A part of a loaded message, kept as it was read.
  explicit CAttachment(std::string part) : partText(std::move(part)) {}
  CAttachment(std::string id, std::string name, std::string part)
      : contentId(std::move(id)), fileName(std::move(name)), partText(std::move(part)) {}

  // Without angle brackets; empty for an attachment, non-empty for an inline part.
  std::string contentId;
  // The Content-Location of a part read from a message.
  std::string location;
  // The name as the caller gave it, in UTF-8 and with any parameters after it.
  std::string fileName;
  // Header lines, an empty line and the encoded content. Shared, so that a message being sent keeps the text it was
  // built from while the part is changed or dropped.
  SharedText partText;
  // Set while one build has put a 7-bit form of the part in the place of its own text: that build copies it, since
  // the form is gone when the build ends.
  bool standIn = false;
  // How many bytes at the end of partText are base64 lines as this component wrote them, with the empty line after
  // them: 7-bit lines, each ended by CRLF, none beginning with '.', which a transport can carry as they stand. 0 for a
  // part that was read from a message. Changes to the part's header lines leave them as they are.
  size_t base64Tail = 0;
};

// How an HTML document is imported.
struct HtmlImportOptions {
  // A separator is appended to a base that does not end with one.
  bool addSeparator = false;
  // "http://" and "https://" references are left as they stand.
  bool skipWeb = false;
  // The document came from the web, so only web references are fetched: it may not read the computer's files.
  bool fetchedFromWeb = false;
};

// The multipart entities for which a boundary is drawn.
enum class MultipartEntity { Alternative, Related, MixedMany, MixedOne, Signed };

// The Content-IDs that a text refers to as "cid:" URLs (RFC 2392), each up to the character that ends an attribute
// value or a CSS url(). The views point into the text.
std::unordered_set<std::string_view> ReferencedContentIds(std::string_view text);

class CSmtpMessage {
 public:
  CSmtpMessage();
  virtual ~CSmtpMessage();
  CSmtpMessage(const CSmtpMessage&) = delete;
  CSmtpMessage& operator=(const CSmtpMessage&) = delete;

  // ---- Recipients, custom headers, parts and priority
  // False, and nothing added, when the address is empty or is not one address (IsSingleAddress).
  bool AddRecipient(std::string_view address, std::string_view name, uint32_t kind);
  // The number of items handed to AddRecipient.
  uint32_t AddRecipientList(std::string_view list, uint32_t kind);
  void ClearRecipients(uint32_t kind);
  const std::vector<CMailAddress>& RecipientList(uint32_t kind) const;

  bool AddHeader(std::string_view key, std::string_view value);
  std::string GetHeader(std::string_view key) const;
  void ClearHeaders() { headers.Clear(); }
  void ClearHeaderEx(std::string_view key) { headers.Remove(key); }
  void ClearAttachments();
  void ClearInlines();
  // Changes or removes one header line of one part; a bad index or an empty key changes nothing.
  void SetAttHeader(int index, std::string_view key, std::string_view value);
  void SetPriority(uint32_t value);

  // ---- Attachments and inline parts. Names and paths are UTF-8; an empty Content-ID or content type means none.
  bool AddAttachmentData(std::string_view name, std::string_view bytes, std::string_view contentId = {},
                         std::string_view contentType = {});
  bool AddAttachment(std::string_view path, std::string_view name, std::string_view contentId = {},
                     std::string_view contentType = {});
  uint32_t AddAttachmentFolder(std::wstring_view folder);
  // The new Content-ID, or an empty text on failure.
  std::string AddInlineData(std::string_view name, std::string_view bytes);
  std::string AddInlineFile(std::string_view path, std::string_view name);
  // The bytes at an "http://" or "https://" address; nothing, with `lastError` set, on failure.
  std::optional<std::string> DownloadUrl(std::string_view url);

  // ---- HTML and mail import. Texts are in the message code page, paths and URLs as the caller gave them.
  // Makes the HTML the body, every picture it names an inline part and every reference to one a "cid:" reference.
  bool ImportHtml(std::string_view html, std::string_view base, const HtmlImportOptions& options);
  // "cid:" and the Content-ID of the part made from a data URI (the text after "data:"); empty when there is none.
  std::string EmbedDataUri(std::string_view uri);
  // The file's or the resource's bytes become BodyText, as they are.
  bool ImportMail(std::wstring_view path);
  // The document at the path or URL is imported as by ImportHtml, its references resolved against its own place.
  bool ImportMailEx(std::wstring_view path);
  // The file's bytes without a UTF-8 byte-order mark.
  bool ReadFileToString(std::wstring_view path, std::string& output);
  // Points the HTML body's picture references at the parts of the same location or name, by Content-ID.
  void LinkInlineImages();

  // ---- Text encoding
  std::string WrapLines(std::string_view text, size_t width) const;
  std::string EncodeBodyText(std::string_view text, uint32_t transferEncoding) const;
  // The transfer encoding that a body text goes out in: `TransferEncoding`; for 8-bit text that is to go as it is,
  // 8bit where `deliveryRoad` says that the road carries it; else quoted-printable for text that 7bit or no
  // encoding cannot carry as it is.
  uint32_t BodyTransferEncodingFor(std::string_view text) const;
  std::string EncodeQuotedPrintable(std::string_view text) const;
  // A header value, plain or as encoded words by `HeaderEncoding`.
  std::string EncodeHeaderText(std::string_view text) const;
  // Whether 8-bit header text may go as it is: on a road not known yet, or with SMTPUTF8 when the bytes are UTF-8.
  bool TakesRawHeaderText() const;
  std::string FormatAddressList(std::string_view list) const;
  // The display name of an address: a quoted string, or encoded words.
  std::string DisplayName(std::string_view name) const;
  // The name of a part for its Content-Type line, without the quotes around it: ASCII as it is, else encoded words.
  std::string PartName(std::string_view name) const;
  // The text as encoded words of `HeaderEncoding` ("B" for every value but 2); `phrase` keeps to the characters that
  // a word may hold in a display name.
  std::string EncodedWords(std::string_view text, bool phrase) const;
  // Replaces the HTML of BodyText by its text; mode 1 drops the tags and nothing else.
  void ConvertHtmlToText(uint32_t mode);

  // ---- Identifiers
  std::string NewBoundary(uint32_t number);
  // The boundary of one multipart entity; takes from the per-build number as far as the entity needs. One that the
  // entity's contents hold already gets a suffix.
  std::string ChooseBoundary(MultipartEntity entity, uint32_t& buildNumber,
                             std::span<const std::string_view> contents = {});
  std::string NewMessageId();
  std::string NewContentId(std::string_view partName);
  // The Content-ID rule with the length of any text in the place of the part name's.
  std::string NewContentIdForLength(size_t nameLength);

  // ---- Building
  // The complete message. `addXSender` adds an "x-sender" entry; `queueMode` builds for a queue service, which
  // receives the "X-DK-File" lines and signs with DKIM itself.
  std::string BuildMessage(bool addXSender = false, bool queueMode = false);
  // The same text in pieces, the parts' encoded content as views of the parts, which must stay unchanged while the
  // pieces are in use: what a delivery streams out without a second copy of the message.
  TextPieces BuildMessagePieces(bool addXSender = false, bool queueMode = false);
  // The header block of a full build, up to its first empty line.
  std::string BuildHeaders(bool addXSender = false);
  std::string GetXSenderHeader() const;
  std::string GetXRcptToHeader() const;

  // ---- The body tree
  void BuildBody(uint32_t& buildNumber, TextPieces& output);
  TextPieces BuildTextEntity(uint32_t& buildNumber);
  TextPieces BuildMainTextPart();
  std::string BuildAltTextPart() const;
  // A part goes with the HTML when the body refers to its Content-ID (ReferencedContentIds), or when it is a picture
  // with one.
  bool IsRelatedPart(std::string_view name, std::string_view contentId,
                     const std::unordered_set<std::string_view>& referenced) const;

  // ---- Saving
  bool SaveMail(std::wstring_view fileName);
  // A null folder gives false without an error text. The file carries an "x-sender" line, which later builds do not.
  bool SaveMailEx(const wchar_t* folder);

  // ---- Security stages (their work is done by the security layer)
  // raw_Content with its DKIM signature; throws ComError when an S/MIME stage was asked for.
  std::string RawMessage(bool queueMode);
  // The signature part for the body entity, or an empty text when no signature was obtained.
  std::string BuildSignaturePart(std::string_view entity);
  // The enveloped message, or the message unchanged when nothing was enveloped.
  std::string EncryptEntity(std::string_view message, std::string_view outerHeaders);
  // The whole DKIM-Signature header for the finished message, or an empty text. `dkFilePath` is that of the last
  // "X-DK-File" line, empty when there was none.
  std::string DkimSignatureFor(std::string_view message, std::string_view dkFilePath);
  // The "X-Dkim-Json: " line with which a queue service receives the DkimConfig settings, or an empty text.
  std::string GetDkimJsonHeader();
  // Appends a line to the log file of `logFile`, when one is set.
  void WriteLog(std::string_view text);

  // ---- Fields
  std::vector<CAttachment> parts;
  std::string logFile;  // UTF-8
  DATE Date = 0;        // below 1.0: the local time of the build
  std::string DK_PublicKey;
  uint32_t NoWrapBody = 0;
  uint32_t AutoCalendar = 1;
  std::string Subject;
  std::string BodyText;
  std::string AltBody;
  std::string ReplyTo;
  std::string Charset = "utf-8";  // ANSI
  std::string mailer;
  std::string MessageID;     // ANSI
  std::string MimeSplitor;   // UTF-8
  uint32_t BodyFormat = 0;   // 1: BodyText is HTML
  std::string BodyFormatEx;  // ANSI
  std::string raw_Content;   // ANSI
  uint32_t ReadReceipt = 0;
  uint32_t SMIMERFCCompatibility = 1;
  uint32_t codePage = 65001;
  ComPtr<ICertificate> SignerCert;
  ComPtr<ICertificateCollection> RecipientsCerts;
  ComPtr<IDkimConfig> DkimSignerConfig;
  std::vector<CMailAddress> To;
  std::vector<CMailAddress> Cc;
  std::vector<CMailAddress> Bcc;
  CMailAddress From;
  CMailAddress Sender;
  std::string DisplayTo;   // ANSI
  std::string ReturnPath;  // IDN-encoded
  std::string hostName;    // ANSI
  uint32_t Priority = 3;
  uint32_t Anonymous = 0;
  uint32_t HeaderEncoding = HeaderTextEncoding::BWords;
  uint32_t TransferEncoding = BodyTransferEncoding::QuotedPrintable;
  // Set only for the build of a delivery, to what its server takes. Every other build (a saved file, a job or a copy
  // for a queue, whose roads are not known yet) writes 8-bit body text quoted-printable and leaves the rest as the
  // caller gave it: a UTF-8 subject with HeaderEncoding 0, a client's header line, attached and loaded parts.
  std::optional<DeliveryRoad> deliveryRoad;
  uint32_t AttachmentEncoding = kAttachmentBase64;
  uint32_t EncryptionAlgorithm;
  uint32_t SignatureHashAlgorithm;
  uint32_t SignatureEncryptionAlgorithm = 0;
  uint32_t OaepHashAlgorithm = 0;
  uint32_t WrapEmailAddr = 1;
  uint32_t SpecialFlags = SpecialFlag::AutoTextAlternative;
  uint32_t idCounter = 0;
  uint32_t Style = 0;
  std::string lastError;
  std::string MultipartReportType;  // ANSI
  HeaderMap headers;
  uint32_t cidCounter = 0;

 private:
  struct PartLabel;
  // What a new part is called and of what type it is, from the name and the type that its caller gave.
  PartLabel LabelPart(std::string_view utf8Name, std::string_view contentType) const;
  // Whether the part is base64 whatever its bytes are.
  bool AlwaysBase64(const PartLabel& label) const;
  // The header lines of a new part and the empty line after them.
  std::string PartHeader(const PartLabel& label, std::string_view encoding, std::string_view contentId) const;
  // Appends a part whose text after its first `headerSize` bytes is base64 lines as AddAttachmentData writes them.
  void AddEncodedPart(std::string_view contentId, std::string_view utf8Name, std::string part, size_t headerSize);
  bool ReadAttachmentFile(std::string_view path, std::string_view name, std::string_view contentId,
                          std::string_view contentType);
  std::string MessageIdHost() const;
  // The Content-ID, or a form of it with a number in front when a part of the message has it already.
  std::string UniquePartContentId(const std::string& wanted) const;
  std::string NamedAddress(const CMailAddress& entry) const;
  // Sets the key to the list's entries, one to a line; an empty list removes the key.
  void SetRecipientHeader(std::string_view key, const std::vector<CMailAddress>& list);
  void SetBuilderHeaders(bool addXSender);
  void AppendSignedBody(uint32_t& buildNumber, TextPieces& output);
  bool SignerHasPrivateKey() const;
  bool RecipientsHaveEncryptCert() const;
};

// ---- Free functions of the message layer

// The items of an address list: they end at ',', ';' or LF outside double quotes, and are trimmed; empty ones are
// left out.
std::vector<std::string_view> SplitRecipientItems(std::string_view list);

// One of those items as its display name and address: the address from the first '<' on, or the whole item.
struct RecipientItem {
  std::string_view name;
  std::string_view address;
};
RecipientItem SplitRecipientItem(std::string_view item);

// Whether the bytes can stand in a part without transfer encoding: ASCII without NUL, CR and LF only as CRLF, and
// no line longer than RFC 5322 allows.
bool IsShortLinedSevenBit(std::string_view text);
// The same, but for bytes above 0x7F: text that an 8bit part can carry (RFC 2045, section 2.8).
bool IsEightBitText(std::string_view text);

// A part (header lines, an empty line, the content) in a form that a road without 8BITMIME carries (RFC 6152, section
// 3): 8-bit text goes quoted-printable, other 8-bit content base64, and a message or multipart entity, which may not be
// encoded, as application/octet-stream in base64. Encoded content, and 8-bit bytes in the header lines, stay.
std::string SevenBitPartText(std::string_view part);

// Whether the text is one address and nothing more: no blank, control character, angle bracket, comma, semicolon,
// colon or parenthesis outside a quoted local part or a domain literal, which could make a second address of it.
bool IsSingleAddress(std::string_view address);

// A header text as one line: a line break that folds is unfolded, and every other one becomes a blank, since a break
// decoded from an encoded word would be taken for the end of the field.
std::string OneHeaderLine(std::string_view text);

// The text cut into runs of whole characters, each converted on its own from UTF-16, so that a charset that switches
// by escape sequences starts and ends every run in its initial state, and each run handed to `encode`: the longest
// runs whose encoded form is at most `room` long, and at least one character each. Empty when the text cannot be
// converted from its code page.
std::vector<std::string> EncodedPieces(std::string_view text, UINT codePage, size_t room,
                                       const std::function<std::string(std::string_view)>& encode);

// RFC 2047 "Q" text of the bytes.
std::string QEncodeText(std::string_view bytes);
// The media type for a file name, from the system's registry and then the built-in table.
std::string GetContentTypeByFileName(std::string_view fileName);
// The built-in table alone; empty when the extension (dot included) is not in it.
std::string_view BuiltInContentType(std::string_view extension);
