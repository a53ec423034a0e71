// MIME boundaries, Message-IDs and Content-IDs.
#include <algorithm>
#include <array>
#include <atomic>
#include <ctime>
#include <optional>
#include <utility>

#include "foundation/code_page.h"
#include "foundation/digest.h"
#include "foundation/format.h"
#include "foundation/percent_encoding.h"
#include "foundation/text.h"
#include "message/message.h"

namespace {

// Every boundary and Message-ID of the process draws the next number for its seed. It never wraps: with a counter that
// ran only to 999, a thread that drew again after a thousand draws of others within one step of the tick count (10 to
// 16 ms) would repeat its seed, and so its boundary or Message-ID.
std::atomic<uint64_t> seedCounter{1};
// Every Content-ID of the process carries the next number too: the rest of it (thread, name length, second and the
// message's own counter) repeats for two messages built on one thread within a second.
std::atomic<uint64_t> contentIdCounter{1};
// The per-message counters run from 0 to 999.
constexpr uint32_t kCounterLimit = 999;

constexpr size_t kCounterPosition = 24;
constexpr size_t kCounterDigits = 3;
constexpr size_t kMaxHostLength = 260;
// RFC 2046, section 5.1.1.
constexpr size_t kMaxBoundaryLength = 70;
// Of the digest that sets a boundary apart from the same one in an attached message.
constexpr size_t kBoundarySuffixDigits = 16;
constexpr std::string_view kBoundaryCharacters =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz'()+_,-./:=? ";
constexpr std::string_view kIdentifierSafe = ".@-_";
constexpr std::string_view kVariableHostPrefix = "{$var";

// The digest of the seed. Without the platform's digest the seed itself must keep identifiers apart: it is spread over
// 32 digits.
std::string Md5Hex(std::string_view seed) {
  if (std::optional<std::string> digest = HashToHex(seed, DigestAlgorithm::Md5)) return std::move(*digest);
  uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
  for (const char c : seed) {
    a = (a ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    b = (b + static_cast<unsigned char>(c)) * 0x9e3779b97f4a7c15ull;
  }
  return FormatString("%016llx%016llx", static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
}

// A new hash text: the digest of the process counter, the tick count, the thread and the process.
std::string NewHashText() {
  // The separators keep two seeds apart whose numbers would run together alike.
  std::string seed;
  AppendDecimal(seed, seedCounter.fetch_add(1, std::memory_order_relaxed));
  for (const DWORD number : {GetTickCount(), GetCurrentThreadId(), GetCurrentProcessId()}) {
    seed += '.';
    AppendDecimal(seed, number);
  }
  return Md5Hex(seed);
}

void PutCounter(std::string& text, std::string_view digits) {
  if (text.size() >= kCounterPosition + kCounterDigits) {
    text.replace(kCounterPosition, kCounterDigits, digits.substr(0, kCounterDigits));
  }
}

// The system fixes the name when it starts, and each read of it is a registry lookup: once a process is enough.
const std::string& ComputerName() {
  static const std::string computerName = [] {
    std::array<char, MAX_COMPUTERNAME_LENGTH + 1> name{};
    DWORD size = static_cast<DWORD>(name.size());
    if (!GetComputerNameA(name.data(), &size)) return std::string();
    return std::string(name.data(), size);
  }();
  return computerName;
}

bool IsBoundaryCharacter(char c) { return kBoundaryCharacters.find(c) != std::string_view::npos; }

struct Conversion {
  // From the character after the '%' through the conversion character; all that is left when there is none.
  size_t length = 0;
  // The number as an integer conversion writes it, with its flags and width; nothing for any other conversion.
  std::optional<std::string> digits;
};

// Reads the printf conversion that follows a '%'.
Conversion ReadConversion(std::string_view spec, uint32_t number) {
  size_t end = 0;
  bool leftAlign = false;
  bool zeroPad = false;
  for (; end < spec.size() && std::string_view("-0+ #").find(spec[end]) != std::string_view::npos; ++end) {
    leftAlign |= spec[end] == '-';
    zeroPad |= spec[end] == '0';
  }
  size_t width = 0;
  for (; end < spec.size() && spec[end] >= '0' && spec[end] <= '9'; ++end) {
    width = std::min<size_t>(width * 10 + (spec[end] - '0'), 20);
  }
  while (end < spec.size() && std::string_view("hlLqjzt").find(spec[end]) != std::string_view::npos)
    ++end;
  if (end == spec.size()) return {end, std::nullopt};

  const char type = spec[end];
  Conversion conversion{end + 1, std::nullopt};
  if (std::string_view("diuxXo").find(type) == std::string_view::npos) return conversion;
  std::string digits = FormatString(type == 'x' ? "%x" : type == 'X' ? "%X" : type == 'o' ? "%o" : "%u", number);
  if (digits.size() < width) {
    const std::string pad(width - digits.size(), zeroPad && !leftAlign ? '0' : ' ');
    digits = leftAlign ? digits + pad : pad + digits;
  }
  conversion.digits = std::move(digits);
  return conversion;
}

// The client's boundary pattern with one number in it. Nothing of the pattern reaches printf: its first integer
// conversion (with flags and a width) takes the number, "%%" is a '%', and everything else that is not allowed in a
// boundary is left out. A pattern without a conversion gets the number at its end, so that nested entities differ.
std::string SplitorBoundary(std::string_view pattern, uint32_t number) {
  std::string before;
  std::optional<std::string> digits;
  std::string after;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      if (IsBoundaryCharacter(pattern[i])) (digits ? after : before) += pattern[i];
    } else if (pattern.substr(i + 1).starts_with('%')) {
      ++i;  // '%' is not a boundary character
    } else {
      Conversion conversion = ReadConversion(pattern.substr(i + 1), number);
      if (!digits) digits = std::move(conversion.digits);
      i += conversion.length;  // any other conversion is left out
    }
  }
  if (!digits) digits = std::to_string(number);
  // The number must survive the length limit; the text around it gives way.
  const size_t room = digits->size() < kMaxBoundaryLength ? kMaxBoundaryLength - digits->size() : 0;
  if (before.size() > room) before.resize(room);
  if (before.size() + after.size() > room) after.resize(room - before.size());
  std::string boundary = before + *digits + after;
  // A boundary may not end in a space.
  while (!boundary.empty() && boundary.back() == ' ')
    boundary.pop_back();
  if (boundary.empty()) boundary = std::to_string(number);
  return boundary;
}

constexpr std::string_view FixedBoundaryFormat(MultipartEntity entity) {
  switch (entity) {
    case MultipartEntity::Alternative: return "----=_NextPart_00B_0010_01C61059.D8A3A3D0";
    case MultipartEntity::Related: return "----=_NextPart_00A_0030_01C61059.B8A3A3D0";
    case MultipartEntity::MixedMany: return "----=_NextPart_00C_0050_01C61059.D7A3A3D0";
    case MultipartEntity::MixedOne: return "----=_NextPart_00C_0010_01C61059.D7A3A3D0";
    case MultipartEntity::Signed: return "----=_NextPart_00D_0020_01C61E59.E8D3A3D0";
  }
  return {};
}

uint32_t Advance(uint32_t counter) { return counter < kCounterLimit ? counter + 1 : 0; }

}  // namespace

std::string CSmtpMessage::NewBoundary(uint32_t number) {
  std::string boundary = NewHashText();
  idCounter = Advance(idCounter);
  if (number != 0) PutCounter(boundary, FormatString("%03x", number));
  return boundary;
}

std::string CSmtpMessage::ChooseBoundary(MultipartEntity entity, uint32_t& buildNumber,
                                         std::span<const std::string_view> contents) {
  const bool fixed = Style == 1 || Style == 2;
  const bool patterned = entity != MultipartEntity::Signed && !MimeSplitor.empty();
  std::string boundary;
  if (fixed) {
    boundary = FixedBoundaryFormat(entity);
  } else if (entity == MultipartEntity::Signed) {
    boundary = NewBoundary(buildNumber);
  } else {
    boundary = NewBoundary(buildNumber++);
  }
  if (patterned) boundary = SplitorBoundary(MimeSplitor, buildNumber++);
  if (!fixed && !patterned) return boundary;

  // A fixed or patterned boundary stands in every message of that style, so a part may hold it already (an attached
  // message of the same style does), and the part would end at its first such line (RFC 2046, section 5.1.1). A
  // drawn boundary is the digest of a new seed, which no part holds.
  const auto heldByContents = [&] {
    const std::string delimiter = "--" + boundary;
    return std::ranges::any_of(
        contents, [&](std::string_view content) { return content.find(delimiter) != std::string_view::npos; });
  };
  const std::string base = boundary;
  while (heldByContents()) {
    const std::string suffix = "_" + NewHashText().substr(0, kBoundarySuffixDigits);
    boundary = base.substr(0, std::min(base.size(), kMaxBoundaryLength - suffix.size())) + suffix;
  }
  return boundary;
}

std::string CSmtpMessage::MessageIdHost() const {
  std::string host;
  if (StartsWithNoCase(hostName, kVariableHostPrefix)) {
    host = hostName;
  } else if (!From.address.empty()) {
    const size_t at = From.address.find('@');
    host = at == std::string::npos ? From.address : From.address.substr(at + 1);
  } else {
    host = hostName.empty() ? ComputerName() : hostName;
  }
  return std::string(CutAtCharacter(host, kMaxHostLength, codePage));
}

std::string CSmtpMessage::NewMessageId() {
  const std::string host = MessageIdHost();
  std::string local = NewHashText();
  idCounter = Advance(idCounter);
  std::string digits;
  AppendHex(digits, idCounter, 3);
  PutCounter(local, digits);
  if (ToLowerAscii(mailer).find("outlook") != std::string::npos && local.size() >= 30) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    local.replace(0, 2, "00");
    local.replace(4, 8, FormatString("%08lx", static_cast<unsigned long>(now.dwHighDateTime)));
    local[12] = '$';
    local.replace(21, 3, "$00");
    local.resize(30);
  }
  if (StartsWithNoCase(host, kVariableHostPrefix)) return "<" + local + "@" + host + ">";
  return ToLowerAscii("<" + local + "@" + PercentEncode(host, kIdentifierSafe) + ">");
}

std::string CSmtpMessage::NewContentId(std::string_view partName) { return NewContentIdForLength(partName.size()); }

std::string CSmtpMessage::NewContentIdForLength(size_t nameLength) {
  std::string host = hostName.empty() ? ComputerName() : hostName;
  if (host.empty()) host = "PelorinObj";
  const uint32_t counter = cidCounter;
  cidCounter = cidCounter + 1 > kCounterLimit ? 0 : cidCounter + 1;
  const auto serial = static_cast<unsigned long long>(contentIdCounter.fetch_add(1, std::memory_order_relaxed));
  return FormatString("%d00_%03d80%lld%03d.%llx@%s", static_cast<int>(GetCurrentThreadId()),
                      static_cast<int>(nameLength), static_cast<long long>(std::time(nullptr)),
                      static_cast<int>(counter), serial, PercentEncode(host, kIdentifierSafe).c_str());
}
