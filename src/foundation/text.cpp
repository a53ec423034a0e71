#include "foundation/text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool SameLetter(char left, char right) { return ToLowerAscii(left) == ToLowerAscii(right); }

}  // namespace

std::string_view Trimmed(std::string_view text, std::string_view set) {
  const size_t first = text.find_first_not_of(set);
  if (first == text.npos) return text.substr(text.size());
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

std::string& TrimChars(std::string& text, std::string_view set) { return text.assign(Trimmed(text, set)); }

std::string ToLowerAscii(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(), [](char c) { return ToLowerAscii(c); });
  return result;
}

std::string ToUpperAscii(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(), [](char c) { return ToUpperAscii(c); });
  return result;
}

bool EqualsNoCase(std::string_view left, std::string_view right) { return std::ranges::equal(left, right, SameLetter); }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

bool IsAscii(std::string_view text) {
  // Eight bytes at a time, four words before each look: a message body is asked this several times on every send.
  constexpr uint64_t kHighs = 0x8080808080808080;
  const char* next = text.data();
  size_t left = text.size();
  for (; left >= 4 * sizeof(uint64_t); left -= 4 * sizeof(uint64_t), next += 4 * sizeof(uint64_t)) {
    uint64_t words[4];
    std::memcpy(words, next, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) & kHighs) return false;
  }
  for (; left > 0; --left, ++next) {
    if (static_cast<unsigned char>(*next) >= 0x80) return false;
  }
  return true;
}

bool HasLineBreak(std::string_view text) { return text.find('\r') != text.npos || text.find('\n') != text.npos; }

std::string NormalizeCrlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  // Only a lone CR or a lone LF ends the run that goes across in one piece.
  size_t run = 0;
  for (size_t i = FindEither(text, '\r', '\n'); i != std::string_view::npos; i = FindEither(text, '\r', '\n', i + 1)) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    out.append(text.substr(run, i - run)).append(kCrlf);
    run = i + 1;
  }
  out.append(text.substr(run));
  return out;
}

bool HasOnlyCrlf(std::string_view text) { return FindBareBreak(text) == std::string_view::npos; }

size_t FindBareBreak(std::string_view text, bool orLeadingDot) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixty-four bytes at a time, each kind of byte a bit mask; what a mask needs of the bytes on either side of the
  // stretch comes from the last stretch or from the byte after this one, which the loop leaves room for.
  const __m128i crs = _mm_set1_epi8('\r');
  const __m128i lfs = _mm_set1_epi8('\n');
  const __m128i dots = _mm_set1_epi8('.');
  const auto mask = [](__m128i marked, int block) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(marked))) << (16 * block);
  };
  uint64_t lastWasCr = 0;
  uint64_t lastWasLf = 1;  // the text begins a line
  for (; i + 64 < text.size(); i += 64) {
    uint64_t cr = 0;
    uint64_t lf = 0;
    uint64_t dot = 0;
    for (int block = 0; block < 4; ++block) {
      const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + 16 * block));
      cr |= mask(_mm_cmpeq_epi8(data, crs), block);
      lf |= mask(_mm_cmpeq_epi8(data, lfs), block);
      if (orLeadingDot) dot |= mask(_mm_cmpeq_epi8(data, dots), block);
    }
    const uint64_t lfAfter = lf >> 1 | static_cast<uint64_t>(text[i + 64] == '\n') << 63;
    const uint64_t bare = (cr & ~lfAfter) | (lf & ~(cr << 1 | lastWasCr)) | (dot & (lf << 1 | lastWasLf));
    if (bare != 0) return i + static_cast<size_t>(std::countr_zero(bare));
    lastWasCr = cr >> 63;
    lastWasLf = lf >> 63;
  }
#endif
  if (orLeadingDot && i < text.size() && text[i] == '.' && (i == 0 || text[i - 1] == '\n')) return i;
  for (i = FindEither(text, '\r', '\n', i); i != std::string_view::npos; i = FindEither(text, '\r', '\n', i + 1)) {
    if (text[i] == '\r') {
      if (i + 1 == text.size() || text[i + 1] != '\n') return i;
      continue;
    }
    if (i == 0 || text[i - 1] != '\r') return i;
    if (orLeadingDot && i + 1 < text.size() && text[i + 1] == '.') return i + 1;
  }
  return std::string_view::npos;
}

size_t FindEither(std::string_view text, char one, char other, size_t from) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  const uint64_t ones = kOnes * static_cast<unsigned char>(one);
  const uint64_t others = kOnes * static_cast<unsigned char>(other);
  // The high bit of each byte that is zero; the lowest one marked is exact (marks above it may be false).
  const auto zeroBytes = [](uint64_t word) { return (word - kOnes) & ~word & kHighs; };
  size_t i = from;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(one);
  const __m128i alsoWanted = _mm_set1_epi8(other);
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i found = _mm_or_si128(_mm_cmpeq_epi8(block, wanted), _mm_cmpeq_epi8(block, alsoWanted));
    if (const int marks = _mm_movemask_epi8(found); marks != 0) {
      return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(marks)));
    }
  }
#endif
  for (; i + sizeof(uint64_t) <= text.size(); i += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (const uint64_t found = zeroBytes(word ^ ones) | zeroBytes(word ^ others)) {
      return i + static_cast<size_t>(std::countr_zero(found)) / 8;  // bytes are read in little-endian order
    }
  }
  for (; i < text.size(); ++i) {
    if (text[i] == one || text[i] == other) return i;
  }
  return std::string_view::npos;
}

size_t FindLastByte(std::string_view text, char byte) {
  size_t end = text.size();
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(byte);
  for (; end >= 16; end -= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + end - 16));
    if (const auto found = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, wanted))); found != 0) {
      return end - 16 + static_cast<size_t>(31 - std::countl_zero(found));
    }
  }
#endif
  constexpr uint64_t kLows = 0x7F7F7F7F7F7F7F7F;
  const uint64_t bytes = 0x0101010101010101 * static_cast<unsigned char>(byte);
  // The high bit of each byte that is zero, exactly: no borrow runs from one byte into the next.
  const auto zeroBytes = [](uint64_t word) { return ~(((word & kLows) + kLows) | word | kLows); };
  for (; end >= sizeof(uint64_t); end -= sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, text.data() + end - sizeof word, sizeof word);
    if (const uint64_t found = zeroBytes(word ^ bytes)) {
      return end - sizeof word + static_cast<size_t>(63 - std::countl_zero(found)) / 8;
    }
  }
  while (end > 0) {
    if (text[--end] == byte) return end;
  }
  return std::string_view::npos;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (size_t end = text.find(separator); end != text.npos; end = text.find(separator)) {
    pieces.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  pieces.push_back(text);
  return pieces;
}

int LeadingInteger(std::string_view text) {
  text = Trimmed(text, " \t\r\n\v\f");
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);

  int value = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc::result_out_of_range) {
    return text.starts_with('-') ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
  }
  return value;
}

void ReplaceString(std::string& text, std::string_view find, std::string_view replacement, Occurrences occurrences) {
  size_t match = find.empty() ? text.npos : text.find(find);
  if (match == text.npos) return;

  // Replacing in place would move the rest of the text once for every occurrence.
  std::string result;
  result.reserve(text.size());
  size_t copied = 0;
  while (match != text.npos) {
    result.append(text, copied, match - copied).append(replacement);
    copied = match + find.size();
    match = occurrences == Occurrences::All ? text.find(find, copied) : text.npos;
  }
  result.append(text, copied);
  text = std::move(result);
}

std::string ToHex(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

std::string XmlEscape(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}
