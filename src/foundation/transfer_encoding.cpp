#include "foundation/transfer_encoding.h"

#include "foundation/base64.h"
#include "foundation/header_lines.h"
#include "foundation/quoted_printable.h"
#include "foundation/text.h"
#include "foundation/uuencode.h"

namespace {

constexpr struct {
  std::string_view name;
  BodyCoding coding;
} kCodingNames[] = {
    {"base64", BodyCoding::Base64},       {"quoted-printable", BodyCoding::QuotedPrintable},
    {"uuencode", BodyCoding::Uuencode},   {"x-uue", BodyCoding::Uuencode},
    {"x-uuencode", BodyCoding::Uuencode}, {"uue", BodyCoding::Uuencode},
};

// The first character always stays, so that a body does not turn into none.
std::string_view WithoutTrailingLineBreaks(std::string_view body) {
  const size_t last = body.find_last_not_of(kCrlf);
  return body.substr(0, last == std::string_view::npos ? 1 : last + 1);
}

}  // namespace

BodyCoding BodyCodingFromName(std::string_view name) {
  for (const auto& row : kCodingNames) {
    if (EqualsNoCase(name, row.name)) return row.coding;
  }
  return BodyCoding::Identity;
}

std::string DecodeTransferCoding(std::string_view body, BodyCoding coding) {
  switch (coding) {
    case BodyCoding::Base64: return Base64Decode(body);
    case BodyCoding::QuotedPrintable: return QuotedPrintableDecode(body);
    case BodyCoding::Uuencode: return UuDecode(body);
    case BodyCoding::Identity: break;
  }
  return std::string(body);
}

std::optional<std::string> DecodeContentTransferEncoding(std::string_view part, TrailingLineBreaks trailing) {
  std::string_view body = BodyAfterHeaders(part);
  if (body.empty()) return std::nullopt;

  const BodyCoding coding = BodyCodingFromName(GetHeaderValueOrEmpty(part, "Content-Transfer-Encoding"));
  if (coding == BodyCoding::QuotedPrintable && trailing == TrailingLineBreaks::Trim) {
    body = WithoutTrailingLineBreaks(body);
  }
  return DecodeTransferCoding(body, coding);
}
