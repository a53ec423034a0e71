// The complete message text (RFC 5322 with its MIME body, RFC 2045 to 2049), built from the model when it is needed.
//
// The header map is the only source of the header block: the builder sets its own entries in the map and then writes
// the whole map, so the client's own lines come first and a client line under a builder key gives way to the builder.
#include <algorithm>
#include <functional>
#include <utility>

#include "com/error.h"
#include "foundation/date_text.h"
#include "foundation/format.h"
#include "foundation/text.h"
#include "message/header_safety.h"
#include "message/message.h"

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kOutlookMailer = "Outlook";
constexpr std::string_view kDkFileKey = "X-DK-File";

// The lines that mail programs of the two styles write at the end of their header blocks.
std::string_view StyleLines(uint32_t style, uint32_t priority) {
  const bool high = priority == 1 || priority == 2;
  const bool low = priority == 4 || priority == 5;
  if (style == 1) {
    if (high) {
      return "X-Priority: 1\r\nX-MSMail-Priority: High\r\n"
             "X-Mailer: Microsoft Outlook Express 6.00.2900.2180\r\n"
             "X-MIMEOLE: Produced By Microsoft MimeOLE V6.00.2900.2180\r\n";
    }
    if (low) {
      return "X-Priority: 5\r\nX-MSMail-Priority: Low\r\n"
             "X-Mailer: Microsoft Outlook Express 6.00.2900.2180\r\n"
             "X-MIMEOLE: Produced By Microsoft MimeOLE V6.00.2900.2180\r\n";
    }
    return "X-Priority: 3\r\nX-MSMail-Priority: Normal\r\n"
           "X-Mailer: Microsoft Outlook Express 6.00.2900.2180\r\n"
           "X-MIMEOLE: Produced By Microsoft MimeOLE V6.00.2900.2180\r\n";
  }
  if (high) {
    return "X-Priority: 1 (Highest)\r\nX-MSMail-Priority: High\r\n"
           "X-Mailer: Microsoft Outlook IMO, Build 9.0.2416 (9.0.2911.0)\r\nImportance: High\r\n"
           "X-MimeOLE: Produced By Microsoft MimeOLE V6.00.2739.300\r\n";
  }
  if (low) {
    return "X-Priority: 5 (Lowest)\r\nX-MSMail-Priority: Low\r\n"
           "X-Mailer: Microsoft Outlook IMO, Build 9.0.2416 (9.0.2911.0)\r\nImportance: Low\r\n"
           "X-MimeOLE: Produced By Microsoft MimeOLE V6.00.2739.300\r\n";
  }
  return "X-Priority: 3 (Normal)\r\nX-MSMail-Priority: Normal\r\n"
         "X-Mailer: Microsoft Outlook IMO, Build 9.0.2416 (9.0.2911.0)\r\nImportance: Normal\r\n"
         "X-MimeOLE: Produced By Microsoft MimeOLE V6.00.2739.300\r\n";
}

// RFC 5751, section 3.4.3.2, with the object identifiers of the SHA-2 digests.
std::string_view MicalgParameter(uint32_t signatureHash) {
  switch (signatureHash) {
    case 1: return "micalg=2.16.840.1.101.3.4.2.1;\r\n\t";
    case 2: return "micalg=2.16.840.1.101.3.4.2.2;\r\n\t";
    case 3: return "micalg=2.16.840.1.101.3.4.2.3;\r\n\t";
    case 4: return "micalg=1.2.840.113549.2.5;\r\n\t";
    default: return "micalg=SHA1;\r\n\t";
  }
}

// The given date, or the local time now; the zone is that of the moment of building either way.
std::string DateValue(DATE date) {
  SYSTEMTIME when{};
  if (!(date >= 1.0 && VariantTimeToSystemTime(date, &when))) return FormatRfc822Date();
  return FormatRfc822Date(when, CurrentZoneBias());
}

struct HeaderBlock {
  std::string text;
  // That of the last "X-DK-File" entry, which is not written when DKIM is the builder's to do.
  std::string dkFilePath;
};

// RFC 5322, section 2.1.1, its CRLF not counted.
constexpr size_t kMaxLineLength = 998;

// The header entries that each build sets.
bool IsBuilderKey(std::string_view key) {
  constexpr std::string_view kBuilderKeys[] = {
      kXSenderKey, "Sender",     "Reply-To", "Message-ID",  "Disposition-Notification-To",
      "Date",      "From",       "To",       "Cc",          "Bcc",
      "Subject",   "X-Priority", "X-Mailer", "MIME-Version"};
  return std::ranges::find(kBuilderKeys, key) != std::end(kBuilderKeys);
}

bool HasLineOver(std::string_view text, size_t limit) {
  for (const std::string_view line : Split(text, '\n')) {
    if (Trimmed(line, "\r").size() > limit) return true;
  }
  return false;
}

// Every value passes FoldSafe, so that nothing from outside starts a line of its own. The builder's values are folded
// at their blanks, so that their lines keep within the limits of RFC 5322 and RFC 2047; a client's value only where a
// line would pass 998 bytes, and one with a longer run than that goes as encoded words, which a reader decodes to the
// same text (RFC 2047, section 5, rule 1). So does a client's 8-bit value where the road takes no raw header text.
HeaderBlock WriteHeaderMap(const HeaderMap& headers, bool queueMode, bool rawHeaderText,
                           const std::function<std::string(std::string_view)>& encodedWords) {
  HeaderBlock block;
  for (const auto& [key, value] : headers) {
    if (!queueMode && StartsWithNoCase(key, kDkFileKey)) {
      block.dkFilePath = value;
      continue;
    }
    const std::string name = SafeFieldName(key);
    if (name.empty()) continue;
    // The client's own lines are written as the client folded them, unless a line would pass the limit.
    const bool builder = IsBuilderKey(key);
    std::string line = FoldSafe(value);
    if (builder || HasLineOver(name + ": " + line, kMaxLineLength)) line = FoldLongLines(name, line);
    if (!builder && (HasLineOver(name + ": " + line, kMaxLineLength) || (!rawHeaderText && !IsAscii(line)))) {
      line = FoldLongLines(name, encodedWords(OneHeaderLine(value)));
    }
    block.text += name;
    block.text += ": ";
    block.text += line;
    block.text += kCrlf;
  }
  return block;
}

// The style lines end the header block, directly before its empty line.
void InsertStyleLines(TextPieces& message, std::string_view lines) {
  const size_t end = message.Find(kHeaderEnd);
  if (end != std::string::npos) {
    message.Insert(end + kCrlf.size(), lines);
    return;
  }
  // A message without a body still ends its header block.
  const std::string text = message.Join();
  if (!text.empty() && !text.ends_with(kCrlf)) message += kCrlf;
  message += lines;
  message += kCrlf;
}

std::string_view PriorityValue(uint32_t priority) {
  switch (priority) {
    case 1: return "1";
    case 2: return "2";
    case 4: return "4";
    case 5: return "5";
    default: return "3";
  }
}

// For one build on a road without 8BITMIME, the parts that hold 8-bit content stand in their 7-bit forms. The model
// keeps its own texts, which come back when the build ends, however it ends.
class SevenBitParts {
 public:
  SevenBitParts(std::vector<CAttachment>& parts, bool needed) : parts_(parts) {
    if (!needed) return;
    try {
      for (size_t i = 0; i < parts.size(); ++i) {
        if (IsAscii(parts[i].partText)) continue;
        SharedText form(SevenBitPartText(parts[i].partText));
        saved_.emplace_back(i, std::exchange(parts[i].partText, std::move(form)));
        parts[i].standIn = true;
      }
    } catch (...) {
      Restore();
      throw;
    }
  }
  SevenBitParts(const SevenBitParts&) = delete;
  SevenBitParts& operator=(const SevenBitParts&) = delete;
  ~SevenBitParts() { Restore(); }

 private:
  void Restore() noexcept {
    for (auto& [index, text] : saved_) {
      parts_[index].partText = std::move(text);
      parts_[index].standIn = false;
    }
    saved_.clear();
  }

  std::vector<CAttachment>& parts_;
  std::vector<std::pair<size_t, SharedText>> saved_;
};

}  // namespace

std::string CSmtpMessage::NamedAddress(const CMailAddress& entry) const {
  if (!entry.name.empty() && !EqualsNoCase(entry.name, entry.address)) {
    return DisplayName(entry.name) + " <" + entry.address + ">";
  }
  return "<" + entry.address + ">";
}

void CSmtpMessage::SetRecipientHeader(std::string_view key, const std::vector<CMailAddress>& list) {
  if (list.empty()) {
    headers.Remove(key);
    return;
  }
  std::string line;
  for (const CMailAddress& entry : list) {
    if (!line.empty()) line += ",\r\n\t";
    line += NamedAddress(entry);
  }
  headers.Set(key, line);
}

void CSmtpMessage::SetBuilderHeaders(bool addXSender) {
  if (addXSender)
    headers.Set(kXSenderKey, !ReturnPath.empty() ? ReturnPath : !From.address.empty() ? From.address : From.name);
  if (!Sender.address.empty()) {
    headers.Set("Sender", !Sender.name.empty() && !EqualsNoCase(Sender.name, Sender.address)
                              ? DisplayName(Sender.name) + " <" + Sender.address + ">"
                              : "<" + Sender.address + ">");
  }
  if (!ReplyTo.empty()) headers.Set("Reply-To", FormatAddressList(ReplyTo));
  if (Style == 1 || Style == 2) mailer = kOutlookMailer;
  headers.Set("Message-ID", !MessageID.empty() ? MessageID : NewMessageId());
  if (ReadReceipt != 0 && !From.address.empty()) headers.Set("Disposition-Notification-To", "<" + From.address + ">");

  const std::string date = DateValue(Date);
  if (SpecialFlags & SpecialFlag::DateBeforeFrom) headers.Set("Date", date);

  if (Anonymous == 0) {
    std::string from;
    if (!From.name.empty()) from = DisplayName(From.name) + " ";
    from += WrapEmailAddr != 0 || !From.name.empty() ? "<" + From.address + ">" : From.address;
    headers.Set("From", from);
  } else {
    // An anonymous message has no From line at all.
    headers.Remove("From");
  }

  SetRecipientHeader("To", To);
  TrimChars(DisplayTo, kWhitespace);
  if (!DisplayTo.empty()) headers.Set("To", DisplayTo);
  SetRecipientHeader("Cc", Cc);
  SetRecipientHeader("Bcc", Bcc);
  headers.Set("Subject", EncodeHeaderText(Subject));
  if (!(SpecialFlags & SpecialFlag::DateBeforeFrom)) headers.Set("Date", date);

  headers.Remove("X-Priority");
  if (Style == 0 && !(SpecialFlags & SpecialFlag::NoXPriority)) headers.Set("X-Priority", PriorityValue(Priority));
  if (mailer.empty()) headers.Remove("X-Priority");
  headers.Remove("X-Mailer");
  if (Style == 0 && !mailer.empty()) headers.Set("X-Mailer", mailer);
  headers.Set("MIME-Version", "1.0");
}

std::string CSmtpMessage::BuildMessage(bool addXSender, bool queueMode) {
  return BuildMessagePieces(addXSender, queueMode).Join();
}

TextPieces CSmtpMessage::BuildMessagePieces(bool addXSender, bool queueMode) {
  if (!raw_Content.empty()) return TextPieces(RawMessage(queueMode));

  if ((SpecialFlags & SpecialFlag::AutoTextAlternative) && BodyFormat == 1 && AltBody.empty()) {
    const std::string html = BodyText;
    ConvertHtmlToText(0);
    AltBody = std::move(BodyText);
    BodyText = html;
  }
  SetBuilderHeaders(addXSender);
  const SevenBitParts sevenBitParts(parts, deliveryRoad && !deliveryRoad->eightBitMime);

  HeaderBlock headerBlock = WriteHeaderMap(headers, queueMode, TakesRawHeaderText(),
                                           [this](std::string_view text) { return EncodedWords(text, false); });
  const std::string outerHeaders = NormalizeCrlf(headerBlock.text);
  TextPieces output(std::move(headerBlock.text));

  uint32_t buildNumber = 1;
  if (SignerHasPrivateKey()) {
    AppendSignedBody(buildNumber, output);
  } else {
    BuildBody(buildNumber, output);
  }
  // The whole text so far becomes the enveloped content.
  if (RecipientsHaveEncryptCert()) output = TextPieces(EncryptEntity(output.Join(), outerHeaders));
  if (Style == 1 || Style == 2) InsertStyleLines(output, StyleLines(Style, Priority));

  // DKIM signs the finished text, and its header goes in front of it.
  if (!queueMode && (DkimSignerConfig || !headerBlock.dkFilePath.empty())) {
    std::string text = std::move(output).Join();
    const std::string signature = DkimSignatureFor(text, headerBlock.dkFilePath);
    output = TextPieces(signature);
    output.Append(std::move(text));
  }
  return output;
}

// A text that the caller gave whole goes as it stands, and DKIM signs it as it is. An S/MIME signature or envelope
// cannot be put around it afterwards, so a send that asked for one is refused rather than sent unsigned or in clear.
std::string CSmtpMessage::RawMessage(bool queueMode) {
  if (SignerHasPrivateKey() || RecipientsHaveEncryptCert()) {
    throw ComError(E_FAIL,
                   "A message given whole in raw_Content cannot be signed or encrypted; take away the signer "
                   "and the recipients' certificates, or compose the message instead.");
  }
  std::string output = raw_Content;
  if (!queueMode) {
    const std::string signature = DkimSignatureFor(output, {});
    if (!signature.empty()) output.insert(0, signature);
  }
  return output;
}

// The body entity and its detached signature, as the two parts of multipart/signed (RFC 1847, RFC 5751).
void CSmtpMessage::AppendSignedBody(uint32_t& buildNumber, TextPieces& output) {
  TextPieces body;
  BuildBody(buildNumber, body);
  std::string entity = std::move(body).Join();
  headers.Remove("Content-Type");
  const std::string_view contents[] = {entity};
  const std::string boundary = ChooseBoundary(MultipartEntity::Signed, buildNumber, contents);
  std::string signature = BuildSignaturePart(entity);
  output += "Content-Type: multipart/signed;\r\n\t";
  output += SMIMERFCCompatibility != 0 ? "protocol=\"application/pkcs7-signature\";\r\n\t"
                                       : "protocol=\"application/x-pkcs7-signature\";\r\n\t";
  output += MicalgParameter(SignatureHashAlgorithm);
  output += "boundary=\"" + boundary + "\"\r\n\r\n";
  output += "--" + boundary + "\r\n";
  output.Append(std::move(entity));
  output += "\r\n--" + boundary + "\r\n";
  output.Append(std::move(signature));
  output += "\r\n--" + boundary + "--\r\n";
}

std::string CSmtpMessage::BuildHeaders(bool addXSender) {
  std::string text = BuildMessage(addXSender, false);
  const size_t end = text.find(kHeaderEnd);
  if (end != std::string::npos) text.resize(end);
  return text;
}

std::string CSmtpMessage::GetXSenderHeader() const {
  if (headers.ContainsNoCase(kXSenderKey)) return {};
  std::string value;
  if (!ReturnPath.empty()) {
    value = ReturnPath;
  } else {
    if (!From.name.empty()) value = DisplayName(From.name) + " ";
    value += "<" + From.address + ">";
  }
  return "X-Sender: " + FoldSafe(value) + "\r\n";
}

std::string CSmtpMessage::GetXRcptToHeader() const {
  if (headers.ContainsNoCase("x-rcpt-to")) return {};
  std::string line = "X-Rcpt-To: ";
  for (const CMailAddress& entry : To)
    line += NamedAddress(entry) + ",\r\n\t";
  for (const CMailAddress& entry : Cc)
    line += NamedAddress(entry) + ",\r\n\t";
  for (const CMailAddress& entry : Bcc) {
    if (!entry.name.empty()) line += "\"" + QuotedStringContent(entry.name) + "\" ";
    line += "<" + entry.address + ">,\r\n\t";
  }
  return FoldSafe(Trimmed(line, ",\r\n\t ")) + "\r\n";
}

bool CSmtpMessage::SignerHasPrivateKey() const {
  VARIANT_BOOL has = VARIANT_FALSE;
  return SignerCert && SUCCEEDED(SignerCert->get_HasPrivateKey(&has)) && has == VARIANT_TRUE;
}

bool CSmtpMessage::RecipientsHaveEncryptCert() const {
  VARIANT_BOOL has = VARIANT_FALSE;
  return RecipientsCerts && SUCCEEDED(RecipientsCerts->get_HasEncryptCert(&has)) && has == VARIANT_TRUE;
}
