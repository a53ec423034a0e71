// The body entity: one text part, or the multipart entities around the text, its alternatives, a calendar, inline
// pictures and attachments (RFC 2046, section 5.1; RFC 2387 for multipart/related).
#include <span>
#include <unordered_set>

#include "foundation/format.h"
#include "foundation/header_lines.h"
#include "foundation/text.h"
#include "foundation/transfer_encoding.h"
#include "message/header_safety.h"
#include "message/message.h"

namespace {

constexpr std::string_view kDefaultCalendarMethod = "REQUEST";

std::string_view Extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot);
}

bool IsCalendarFile(const CAttachment& part) { return EqualsNoCase(Extension(part.fileName), ".ics"); }

bool IsPictureName(std::string_view name) {
  const std::string_view extension = Extension(name);
  return EqualsNoCase(extension, ".jpg") || EqualsNoCase(extension, ".png") || EqualsNoCase(extension, ".bmp")
         || EqualsNoCase(extension, ".gif");
}

std::string TransferEncodingLine(uint32_t encoding) {
  switch (encoding) {
    case BodyTransferEncoding::SevenBit: return "Content-Transfer-Encoding: 7bit\r\n";
    case BodyTransferEncoding::QuotedPrintable: return "Content-Transfer-Encoding: quoted-printable\r\n";
    case BodyTransferEncoding::Base64: return "Content-Transfer-Encoding: base64\r\n";
    case BodyTransferEncoding::EightBit: return "Content-Transfer-Encoding: 8bit\r\n";
    default: return {};
  }
}

std::string MultipartHeader(std::string_view type, std::string_view boundary) {
  return "Content-Type: " + std::string(type) + ";\r\n\tboundary=\"" + std::string(boundary) + "\"\r\n\r\n\r\n";
}

template <typename Text>
void AppendDelimiter(Text& out, std::string_view boundary) {
  out += "--";
  out += boundary;
  out += kCrlf;
}

template <typename Text>
void AppendCloseDelimiter(Text& out, std::string_view boundary) {
  out += "--";
  out += boundary;
  out += "--\r\n";
}

// What a multipart entity of the text entity and these parts holds, for the choice of its boundary.
std::vector<std::string_view> Contents(const TextPieces& text, std::span<const CAttachment* const> parts) {
  std::vector<std::string_view> contents;
  for (const TextPieces::Piece& piece : text.Pieces())
    contents.push_back(piece.text);
  for (const CAttachment* part : parts)
    contents.push_back(part->partText);
  return contents;
}

// The part's text as a view of it; its base64 lines as lines that need nothing done to them on the way out.
void AppendPart(TextPieces& out, const CAttachment& part) {
  const std::string_view text = part.partText;
  if (part.standIn) {
    out += text;
    return;
  }
  const size_t tail = part.base64Tail;
  if (tail == 0 || tail > text.size() || (tail < text.size() && text[text.size() - tail - 1] != '\n')) {
    out.AppendKept(part.partText);
    return;
  }
  out.AppendKept(part.partText, 0, text.size() - tail);
  out.AppendKept(part.partText, text.size() - tail, tail, true);
}

// A multipart entity of the text entity, when there is one, and the parts in their order.
void AppendMultipart(TextPieces& out, std::string_view type, std::string_view boundary, TextPieces&& text,
                     std::span<const CAttachment* const> parts) {
  out += MultipartHeader(type, boundary);
  if (!text.empty()) {
    AppendDelimiter(out, boundary);
    out.Append(std::move(text));
    out += kCrlf;
  }
  for (const CAttachment* part : parts) {
    AppendDelimiter(out, boundary);
    AppendPart(out, *part);
  }
  AppendCloseDelimiter(out, boundary);
}

}  // namespace

TextPieces CSmtpMessage::BuildMainTextPart() {
  const std::string charset = SafeToken(Charset);
  std::string part;
  if (!BodyFormatEx.empty()) {
    part = "Content-Type: " + FoldSafe(BodyFormatEx) + ";\r\n\t";
  } else {
    part = BodyFormat == 1 ? "Content-Type: text/html;\r\n\t" : "Content-Type: text/plain;\r\n\t";
  }
  part += "charset=\"" + charset + "\"\r\n";
  if (BodyText.empty() && TransferEncoding == BodyTransferEncoding::Base64) BodyText = " ";
  const uint32_t encoding = BodyTransferEncodingFor(BodyText);
  part += TransferEncodingLine(encoding);
  if (!BodyText.empty()) part += kCrlf;
  TextPieces pieces(std::move(part));
  // Quoted-printable is whole CRLF lines of 7-bit text, none beginning with a full stop: the DATA stream takes it as
  // it stands, and it needs no look for 8-bit bytes.
  pieces.Append(EncodeBodyText(BodyText, encoding), encoding == BodyTransferEncoding::QuotedPrintable);
  pieces += kCrlf;
  return pieces;
}

std::string CSmtpMessage::BuildAltTextPart() const {
  if (BodyFormat == 0 || AltBody.empty()) return {};
  const std::string charset = SafeToken(Charset);
  std::string part = "Content-Type: text/plain;\r\n\t" + FormatString("charset=\"%s\"\r\n", charset.c_str());
  const uint32_t encoding = BodyTransferEncodingFor(AltBody);
  part += TransferEncodingLine(encoding);
  part += kCrlf;
  part += EncodeBodyText(AltBody, encoding);
  part += kCrlf;
  return part;
}

namespace {

// A calendar file as a text/calendar alternative, with the method that its own content names (RFC 5545, 3.7.2).
std::string CalendarPart(std::string_view partText, std::string_view charset) {
  std::string method(kDefaultCalendarMethod);
  if (const auto content = DecodeContentTransferEncoding(partText); content && !content->empty()) {
    if (const auto field = GetHeaderValue(*content, "method"); field && !field->value.empty()) {
      method = SafeToken(field->value);
    }
  }
  std::string part(partText);
  RemoveHeader(part, "Content-Disposition", Occurrences::First);
  RemoveHeader(part, "Content-Type", Occurrences::First);
  part.insert(0, FormatString("Content-Type: text/calendar; charset=%s; method=%s\r\n", std::string(charset).c_str(),
                              method.c_str()));
  return part;
}

}  // namespace

TextPieces CSmtpMessage::BuildTextEntity(uint32_t& buildNumber) {
  const CAttachment* calendar = nullptr;
  if (AutoCalendar != 0) {
    for (const CAttachment& part : parts) {
      if (IsCalendarFile(part)) {
        calendar = &part;
        break;
      }
    }
  }
  if (calendar && parts.size() >= 2 && BodyText.empty()) BodyText = " ";
  if (BodyText.empty()) return {};
  if (!calendar && (BodyFormat != 1 || AltBody.empty())) return BuildMainTextPart();

  const std::string alternative = BodyFormat == 1 && !AltBody.empty() ? BuildAltTextPart() : std::string();
  const std::string main = BuildMainTextPart().Join();
  const std::string calendarPart = calendar ? CalendarPart(calendar->partText, SafeToken(Charset)) : std::string();
  const std::string_view contents[] = {alternative, main, calendarPart};
  const std::string boundary = ChooseBoundary(MultipartEntity::Alternative, buildNumber, contents);

  std::string entity = MultipartHeader("multipart/alternative", boundary);
  for (const std::string_view part : contents) {
    if (part.empty()) continue;
    AppendDelimiter(entity, boundary);
    entity += part;
  }
  AppendCloseDelimiter(entity, boundary);
  return TextPieces(std::move(entity));
}

std::unordered_set<std::string_view> ReferencedContentIds(std::string_view text) {
  std::unordered_set<std::string_view> ids;
  for (size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    if (colon < 3 || !EqualsNoCase(text.substr(colon - 3, 3), "cid")) continue;
    const std::string_view rest = text.substr(colon + 1);
    ids.insert(rest.substr(0, std::min(rest.find_first_of("\"'<>() \t\r\n"), rest.size())));
  }
  return ids;
}

bool CSmtpMessage::IsRelatedPart(std::string_view name, std::string_view contentId,
                                 const std::unordered_set<std::string_view>& referenced) const {
  if (contentId.empty()) return false;
  return referenced.contains(contentId) || IsPictureName(name);
}

void CSmtpMessage::BuildBody(uint32_t& buildNumber, TextPieces& output) {
  TextPieces text = BuildTextEntity(buildNumber);
  if (parts.empty()) {
    output.Append(std::move(text));
    return;
  }
  std::vector<const CAttachment*> related;
  std::vector<const CAttachment*> others;
  // One pass over the body for all parts, however many there are.
  const std::unordered_set<std::string_view> referenced = ReferencedContentIds(BodyText);
  for (const CAttachment& part : parts)
    (IsRelatedPart(part.fileName, part.contentId, referenced) ? related : others).push_back(&part);

  if (!related.empty()) {
    TextPieces entity;
    const std::string boundary = ChooseBoundary(MultipartEntity::Related, buildNumber, Contents(text, related));
    AppendMultipart(entity, "multipart/related", boundary, std::move(text), related);
    text = std::move(entity);
  }

  const std::string mixedType = MultipartReportType.empty() ? "multipart/mixed" : FoldSafe(MultipartReportType);
  if (others.size() >= 2) {
    const std::string boundary = ChooseBoundary(MultipartEntity::MixedMany, buildNumber, Contents(text, others));
    AppendMultipart(output, mixedType, boundary, std::move(text), others);
  } else if (others.size() == 1 && text.empty()) {
    // The one part is the whole body.
    const CAttachment& part = *others.front();
    if (AutoCalendar != 0 && IsCalendarFile(part)) {
      output += CalendarPart(part.partText, SafeToken(Charset));
    } else {
      AppendPart(output, part);
    }
  } else if (others.size() == 1) {
    const std::string boundary = ChooseBoundary(MultipartEntity::MixedOne, buildNumber, Contents(text, others));
    AppendMultipart(output, mixedType, boundary, std::move(text), others);
  } else {
    output.Append(std::move(text));
  }
}
