/*
 * Converts addresses and domains label by label. An address is split at its last '@', only the
 * domain goes through the label conversion, and the converted labels are joined again with '.'.
 * Failure is never reported: a label that does not convert is passed on as text.
 */
#include "foundation/idn.h"

#include <type_traits>

#include "foundation/code_page.h"
#include "foundation/punycode.h"
#include "foundation/text.h"

namespace {

constexpr std::string_view kAcePrefix = "xn--";
// RFC 3490, section 3.1.
constexpr std::wstring_view kFullStops = L".\u3002\uFF0E\uFF61";

// All far beyond the 63 bytes that DNS allows a label.
constexpr size_t kMaxLabelLength = 255;
// Counted without the prefix.
constexpr size_t kMaxEncodedLength = 256;
// Counted in code points, not bytes.
constexpr size_t kMaxDecodedLength = 250;

// RFC 2781, section 2.
constexpr char32_t kFirstSupplementary = 0x10000;
// Each half of a pair carries 10 bits.
constexpr char32_t kSurrogateRange = 0x400;

// A high surrogate is stored as it stands and replaced once its low half follows; a lone one
// stays. 0xD83D 0xDE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
std::u32string ToCodePoints(std::wstring_view text) {
  std::u32string codePoints;
  for (const wchar_t unit : text) {
    if (!codePoints.empty() && IS_SURROGATE_PAIR(codePoints.back(), unit)) {
      const char32_t high = codePoints.back() - HIGH_SURROGATE_START;
      codePoints.back() = kFirstSupplementary + high * kSurrogateRange + (unit - LOW_SURROGATE_START);
    } else {
      codePoints += unit;
    }
  }
  return codePoints;
}

std::wstring ToUtf16(std::u32string_view codePoints) {
  std::wstring text;
  for (const char32_t codePoint : codePoints) {
    if (codePoint < kFirstSupplementary) {
      text += static_cast<wchar_t>(codePoint);
    } else {
      text += static_cast<wchar_t>(HIGH_SURROGATE_START + (codePoint - kFirstSupplementary) / kSurrogateRange);
      text += static_cast<wchar_t>(LOW_SURROGATE_START + (codePoint - kFirstSupplementary) % kSurrogateRange);
    }
  }
  return text;
}

// A label that already has the prefix is returned unchanged, so converting a domain twice does no
// harm.
std::string LabelToAscii(std::wstring_view label) {
  std::string asWritten = WStringToMultiByte(label, CP_UTF8);
  if (IsAscii(asWritten) || StartsWithNoCase(asWritten, kAcePrefix) || label.size() > kMaxLabelLength) return asWritten;

  const std::optional<std::string> encoded = PunycodeEncode(ToCodePoints(label));
  if (!encoded || encoded->size() > kMaxEncodedLength) return asWritten;
  return std::string(kAcePrefix) + *encoded;
}

std::wstring LabelToUnicode(std::string_view label) {
  // A label that is too long or does not decode falls through and keeps its "xn--" text.
  if (StartsWithNoCase(label, kAcePrefix) && label.size() <= kMaxLabelLength) {
    const std::optional<std::u32string> decoded = PunycodeDecode(label.substr(kAcePrefix.size()));
    if (decoded && decoded->size() <= kMaxDecodedLength) return ToUtf16(*decoded);
  }
  return MultiByteToWString(label, CP_UTF8);
}

// Whichever full stop ended a label, '.' is written. Empty labels are kept, and only one trailing
// '.' is dropped: "a.b." gives "a.b", but "a.." gives "a.".
template <typename Result, typename View>
Result ConvertLabels(View domain, View fullStops, Result (*convertLabel)(View)) {
  Result result;
  for (size_t end = domain.find_first_of(fullStops); end != domain.npos; end = domain.find_first_of(fullStops)) {
    result.append(convertLabel(domain.substr(0, end))).push_back('.');
    domain.remove_prefix(end + 1);
  }
  result += convertLabel(domain);
  if (result.ends_with('.')) result.pop_back();
  return result;
}

// A quoted local part may hold an '@' of its own, so the domain begins after the last one. The local part is the
// mailbox's own name and stays as written (UTF-8 where it is not ASCII): Punycode is for domains alone (RFC 5890),
// and a local part turned into "xn--..." names another mailbox, which the server would deliver to.
template <typename Result, typename View>
Result ConvertAddress(View address, Result (*convertPart)(View)) {
  const size_t at = address.rfind('@');
  // Without an '@' the whole text is treated as a domain.
  if (at == address.npos) return convertPart(address);
  Result local;
  // The result type tells the direction. The choice must be made at compile time, because each
  // conversion accepts only its own kind of view.
  if constexpr (std::is_same_v<Result, std::string>) {
    local = WStringToMultiByte(address.substr(0, at), CP_UTF8);
  } else {
    local = MultiByteToWString(address.substr(0, at), CP_UTF8);
  }
  return local.append(1, '@') + convertPart(address.substr(at + 1));
}

}  // namespace

std::string EncodeIdnAddress(std::string_view address, UINT codePage) {
  return IdnToAsciiAddress(MultiByteToWString(address, codePage));
}

std::string IdnToAsciiAddress(std::wstring_view address) { return ConvertAddress(UpToNul(address), IdnToAsciiDomain); }

std::string IdnToAsciiDomain(std::wstring_view domain) {
  return ConvertLabels(UpToNul(domain), kFullStops, LabelToAscii);
}

std::string DecodeIdnAddress(std::string_view address, UINT codePage) {
  return WStringToMultiByte(IdnToUnicodeAddress(address), codePage);
}

std::wstring IdnToUnicodeAddress(std::string_view address) {
  return ConvertAddress(UpToNul(address), IdnToUnicodeDomain);
}

// Only '.' separates labels here; any other full stop stays inside its label.
std::wstring IdnToUnicodeDomain(std::string_view domain) {
  return ConvertLabels(UpToNul(domain), std::string_view("."), LabelToUnicode);
}
