#include "message/mime_part.h"

#include "foundation/base64.h"
#include "foundation/encoded_words.h"
#include "foundation/header_lines.h"
#include "foundation/quoted_printable.h"
#include "foundation/text.h"
#include "message/delimiter_finder.h"

namespace {

constexpr UINT kUtf8 = 65001;

}  // namespace

std::unique_ptr<CMimePart> CMimePart::Create(std::string_view text, uint32_t parentDepth) {
  std::unique_ptr<CMimePart> part(new CMimePart(parentDepth + 1));
  part->Parse(text);
  return part;
}

void CMimePart::Parse(std::string_view text) {
  headerLength_ = ParseHeaderLength(text);
  ParseHeaders(text.substr(0, headerLength_));
  ParseChildren(text);
  stored_ = children_.empty() ? std::string(text) : std::string(text.substr(0, headerLength_));
}

// The header block ends after its first empty line: LF, any CRs, LF. A part without header lines begins with its
// empty line, and all that follows is its body.
size_t CMimePart::ParseHeaderLength(std::string_view text) {
  const size_t lead = text.find_first_not_of('\r');
  if (lead != std::string_view::npos && text[lead] == '\n') return lead + 1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    size_t next = i + 1;
    while (next < text.size() && text[next] == '\r')
      ++next;
    if (next < text.size() && text[next] == '\n') return next + 1;
  }
  return text.size();
}

void CMimePart::ParseHeaders(std::string_view headers) {
  bool haveId = false, haveType = false, haveDisposition = false, haveEncoding = false;
  for (const HeaderField& field : GetHeaderFields(headers)) {
    if (!haveId && EqualsNoCase(field.name, "Content-Id")) {
      haveId = true;
      contentId_ = Trimmed(field.value, "<>");
      inline_ = !contentId_.empty();
    } else if (!haveType && EqualsNoCase(field.name, "Content-Type")) {
      haveType = true;
      contentType_ = GetHeaderMainValue(field.value);
      if (auto charset = GetMimeParameter(field.value, "charset")) charset_ = *charset;
      if (auto boundary = GetMimeParameter(field.value, "boundary")) boundary_ = *boundary;
      if (fileName_.empty())
        if (auto name = GetMimeParameter(field.value, "name")) fileName_ = DecodeMimeHeaderCp(*name, kUtf8);
    } else if (!haveDisposition && EqualsNoCase(field.name, "Content-Disposition")) {
      haveDisposition = true;
      contentDisposition_ = GetHeaderMainValue(field.value);
      if (fileName_.empty())
        if (auto name = GetMimeParameter(field.value, "filename")) fileName_ = DecodeMimeHeaderCp(*name, kUtf8);
    } else if (!haveEncoding && EqualsNoCase(field.name, "Content-Transfer-Encoding")) {
      haveEncoding = true;
      transferEncoding_ = field.value;
    }
  }
  if (EqualsNoCase(contentDisposition_, "attachment")) inline_ = false;
}

void CMimePart::ParseChildren(std::string_view text) {
  children_.clear();
  if (depth_ > kMaxSplitDepth || boundary_.empty() || headerLength_ >= text.size()) return;
  DelimiterFinder finder("--" + boundary_, LetterCase::Exact);
  const size_t end = text.size();
  size_t position = headerLength_;
  std::optional<size_t> open;
  for (;;) {
    // The delimiter stands at the start of a line; its case must match.
    size_t found = finder.Next(text, position);
    while (found != std::string_view::npos && !DelimiterFinder::AtLineStart(text, found, headerLength_))
      found = finder.Next(text, found + finder.size());
    if (found == std::string_view::npos) break;
    finder.Restart();
    // The line break in front of a delimiter belongs to the delimiter.
    size_t partEnd = found;
    if (partEnd > headerLength_ && text[partEnd - 1] == '\n') {
      --partEnd;
      while (partEnd > headerLength_ && text[partEnd - 1] == '\r')
        --partEnd;
    }
    position = found + finder.size();
    const bool closing = text.substr(position, 2) == "--";
    if (!closing) {
      while (position < end && text[position] == '\r')
        ++position;
      if (position < end && text[position] == '\n') ++position;
    }
    if (open) children_.push_back(Create(text.substr(*open, partEnd > *open ? partEnd - *open : 0), depth_));
    open.reset();
    if (closing) return;
    if (children_.size() + 1 >= kMaxChildren) {
      children_.push_back(Create(text.substr(position), depth_));
      return;
    }
    open = position;
  }
  if (open) children_.push_back(Create(text.substr(*open), depth_));
}

void CMimePart::Serialize(std::string& out) const {
  const bool outermost = out.empty();
  if (outermost) out.reserve(GetSerializedSize() + 128);
  out.append(stored_, 0, headerLength_);
  EnsureHeaderEnd(out, headerLength_);
  SerializeBody(out);
  if (outermost && !out.empty() && out.back() != '\n') out += kCrlf;
}

void CMimePart::EnsureHeaderEnd(std::string& out, size_t headerLength) {
  if (headerLength < 4) return;
  if (out.empty() || out.back() != '\n')
    out += "\r\n\r\n";
  else if (out.size() < 3 || out[out.size() - 3] != '\n')
    out += kCrlf;
}

void CMimePart::SerializeBody(std::string& out) const {
  if (children_.empty()) {
    out += Body();
    return;
  }
  out.append("--").append(boundary_).append(kCrlf);
  for (size_t i = 0; i < children_.size(); ++i) {
    children_[i]->Serialize(out);
    out.append(kCrlf).append("--").append(boundary_);
    out.append(i + 1 == children_.size() ? "--\r\n" : "\r\n");
  }
}

size_t CMimePart::GetSerializedSize() const {
  if (children_.empty()) return stored_.size();
  size_t size = headerLength_ + boundary_.size() + 4;
  for (const auto& child : children_)
    size += child->GetSerializedSize() + boundary_.size() + 8;
  return size;
}

bool CMimePart::DecodeBody(std::string& out) const {
  if (!children_.empty()) return false;
  const std::string_view encoding = Trimmed(transferEncoding_, " \r\n\t");
  std::string decoded;
  if (EqualsNoCase(encoding, "base64"))
    decoded = Base64Decode(Body());
  else if (EqualsNoCase(encoding, "quoted-printable"))
    decoded = QuotedPrintableDecode(Body());
  else
    decoded = Body();
  if (!decoded.empty() || Body().empty()) out = std::move(decoded);
  return true;
}

const CMimePart* CMimePart::FindAlternative(const CMimePart& top) {
  for (const CMimePart* part = &top;; part = part->children_.front().get()) {
    if (StartsWithNoCase(part->contentType_, "multipart/alternative")) return part;
    if (part->children_.empty()) return part->IsAttachment() ? nullptr : part;
  }
}

bool CMimePart::IsAttachment() const {
  return !contentId_.empty() || StartsWithNoCase(contentDisposition_, "attachment");
}
