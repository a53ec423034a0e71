#include "message/message.h"

#include <algorithm>

#include "foundation/code_page.h"
#include "foundation/header_lines.h"
#include "foundation/idn.h"
#include "foundation/text.h"
#include "foundation/windows_version.h"
#include "message/header_safety.h"

namespace {

// In-process server, in-process handler, local server and remote server.
constexpr DWORD kCreationContext = 23;
// Longer list items are skipped.
constexpr size_t kMaxListItem = 250;
constexpr std::string_view kDefaultMailer = "ZEDA Dudiridar";

bool IsWindowsVistaOrLater() { return IsWindowsVersionOrGreater(6, 0, 0); }

}  // namespace

CMailAddress::CMailAddress(std::string_view address, std::string_view name)
    : name(Trimmed(name, kWhitespace)), address(Trimmed(address, kWhitespace)) {}

CSmtpMessage::CSmtpMessage()
    : codePage(CharsetToCodePage("utf-8")),
      EncryptionAlgorithm(IsWindowsVistaOrLater() ? 4 : 0),
      SignatureHashAlgorithm(IsWindowsVistaOrLater() ? 1 : 0) {
  // Without these objects the message is simply neither signed nor encrypted.
  CoCreateInstance(CLSID_Certificate, nullptr, kCreationContext, IID_ICertificate, SignerCert.PutVoid());
  CoCreateInstance(CLSID_CertificateCollection, nullptr, kCreationContext, IID_ICertificateCollection,
                   RecipientsCerts.PutVoid());
}

CSmtpMessage::~CSmtpMessage() = default;

bool IsSingleAddress(std::string_view address) {
  address = Trimmed(address, kWhitespace);
  if (address.empty()) return false;
  bool quoted = false;
  bool literal = false;
  for (size_t i = 0; i < address.size(); ++i) {
    const auto c = static_cast<unsigned char>(address[i]);
    // Nothing may end the line or the field, inside quotes or not.
    if (c < ' ' || c == 0x7F) return false;
    if (quoted) {
      if (c == '\\' && i + 1 < address.size()) {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (literal) {
      if (c == ']') literal = false;
      if (c == '[' || c == '\\') return false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[') {
      literal = true;
    } else if (std::string_view(" <>,;:()\\]").find(static_cast<char>(c)) != std::string_view::npos) {
      // Each of these would end the address or start another part of an address list (RFC 5322, section 3.4).
      return false;
    }
  }
  return !quoted && !literal;
}

bool CSmtpMessage::AddRecipient(std::string_view address, std::string_view name, uint32_t kind) {
  if (!IsSingleAddress(address)) return false;
  CMailAddress entry(EncodeIdnAddress(address, codePage), name);
  switch (kind) {
    case RecipientKind::Cc: Cc.push_back(std::move(entry)); break;
    case RecipientKind::Bcc: Bcc.push_back(std::move(entry)); break;
    default: To.push_back(std::move(entry)); break;
  }
  return true;
}

const std::vector<CMailAddress>& CSmtpMessage::RecipientList(uint32_t kind) const {
  switch (kind) {
    case RecipientKind::Cc: return Cc;
    case RecipientKind::Bcc: return Bcc;
    default: return To;
  }
}

void CSmtpMessage::ClearRecipients(uint32_t kind) {
  switch (kind) {
    case RecipientKind::Cc: Cc.clear(); break;
    case RecipientKind::Bcc: Bcc.clear(); break;
    default: To.clear(); break;
  }
}

// Items end at ',', ';' or LF outside double quotes; the quotes stay in the item.
std::vector<std::string_view> SplitRecipientItems(std::string_view list) {
  std::vector<std::string_view> items;
  bool quoted = false;
  size_t start = 0;
  auto take = [&](size_t end) {
    const std::string_view item = Trimmed(list.substr(start, end - start), " ;,\r\n\t");
    if (!item.empty()) items.push_back(item);
    start = end + 1;
  };
  for (size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ',' || c == ';' || c == '\n')) {
      take(i);
    }
  }
  take(list.size());
  return items;
}

RecipientItem SplitRecipientItem(std::string_view item) {
  if (const size_t angle = item.find('<'); angle != std::string_view::npos) {
    return {Trimmed(item.substr(0, angle), " \"'"), Trimmed(item.substr(angle), " <>")};
  }
  return {{}, Trimmed(item, " <>\"'")};
}

uint32_t CSmtpMessage::AddRecipientList(std::string_view list, uint32_t kind) {
  uint32_t count = 0;
  for (const std::string_view item : SplitRecipientItems(list)) {
    const auto [name, address] = SplitRecipientItem(item);
    if (address.size() >= kMaxListItem || name.size() >= kMaxListItem) continue;
    if (AddRecipient(address, name, kind)) ++count;
  }
  return count;
}

bool CSmtpMessage::AddHeader(std::string_view key, std::string_view value) {
  headers.Set(key, value);
  return true;
}

std::string CSmtpMessage::GetHeader(std::string_view key) const { return std::string(headers.Find(key).value_or("")); }

void CSmtpMessage::ClearAttachments() {
  std::erase_if(parts, [](const CAttachment& part) { return part.contentId.empty(); });
}

void CSmtpMessage::ClearInlines() {
  std::erase_if(parts, [](const CAttachment& part) { return !part.contentId.empty(); });
}

void CSmtpMessage::SetAttHeader(int index, std::string_view key, std::string_view value) {
  if (index < 0 || static_cast<size_t>(index) >= parts.size()) return;
  // Neither the key nor the value may start another line of the part's header block, or end it.
  const std::string name = SafeFieldName(Trimmed(key, "\r\n\t :"));
  const std::string folded = FoldSafe(Trimmed(value, "\r\n\t "));
  if (name.empty()) return;
  key = name;
  value = folded;
  std::string text = parts[index].partText.str();
  if (value.empty()) {
    RemoveHeader(text, key, Occurrences::First);
  } else {
    std::string line = std::string(key) + ": " + std::string(value) + "\r\n";
    if (const auto field = GetHeaderValue(text, key)) {
      text.replace(field->start, field->end - field->start, line);
    } else {
      text.insert(0, line);
    }
  }
  parts[index].partText = std::move(text);
}

void CSmtpMessage::SetPriority(uint32_t value) {
  Priority = (value == 1 || value == 2 || value == 4 || value == 5) ? value : 3;
  if (Priority != 3 && mailer.empty()) mailer = kDefaultMailer;
}
