#include "foundation/punycode.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include "foundation/text.h"

namespace {

// RFC 3492, section 5.
constexpr uint64_t kBase = 36;
constexpr uint64_t kMinThreshold = 1;
constexpr uint64_t kMaxThreshold = 26;
constexpr uint64_t kSkew = 38;
constexpr uint64_t kDamp = 700;
constexpr uint64_t kInitialBias = 72;
constexpr char32_t kFirstNonBasic = 0x80;
constexpr char kDelimiter = '-';
constexpr std::string_view kDigits = "abcdefghijklmnopqrstuvwxyz0123456789";

constexpr char32_t kMaxCodePoint = 0x10FFFF;
// Deltas are worked out in 64 bits and held to 32, so that no step can wrap around (section 6.4).
constexpr uint64_t kMaxDelta = UINT32_MAX;

// Writes and reads deltas as variable-length integers (section 3.3), whose thresholds follow the deltas before them.
class DeltaCodec {
 public:
  void Write(uint64_t delta, std::string& output) const {
    for (size_t place = 0;; ++place) {
      const uint64_t threshold = Threshold(place);
      if (delta < threshold) break;
      output += kDigits[threshold + (delta - threshold) % (kBase - threshold)];
      delta = (delta - threshold) / (kBase - threshold);
    }
    output += kDigits[delta];
  }

  // Removes the delta's digits from the front of the input.
  std::optional<uint64_t> Read(std::string_view& input) const {
    uint64_t delta = 0;
    uint64_t weight = 1;
    for (size_t place = 0; !input.empty(); ++place) {
      const size_t digit = kDigits.find(ToLowerAscii(input.front()));
      if (digit == kDigits.npos) break;
      input.remove_prefix(1);
      delta += digit * weight;
      if (delta > kMaxDelta) break;
      if (digit < Threshold(place)) return delta;
      weight *= kBase - Threshold(place);
    }
    return std::nullopt;
  }

  // Section 6.1. `count` is the number of code points handled, this delta's included.
  void Adapt(uint64_t delta, size_t count) {
    delta /= first_ ? kDamp : 2;
    first_ = false;
    delta += delta / count;
    for (bias_ = 0; delta > (kBase - kMinThreshold) * kMaxThreshold / 2; bias_ += kBase) {
      delta /= kBase - kMinThreshold;
    }
    bias_ += (kBase - kMinThreshold + 1) * delta / (delta + kSkew);
  }

 private:
  uint64_t Threshold(size_t place) const {
    return std::clamp(kBase * (place + 1), bias_ + kMinThreshold, bias_ + kMaxThreshold) - bias_;
  }

  uint64_t bias_ = kInitialBias;
  bool first_ = true;
};

}  // namespace

// Section 6.3.
std::optional<std::string> PunycodeEncode(std::u32string_view codePoints) {
  std::string output;
  std::set<char32_t> nonBasic;
  for (const char32_t codePoint : codePoints) {
    if (codePoint > kMaxCodePoint) return std::nullopt;
    if (codePoint < kFirstNonBasic) {
      output += ToLowerAscii(static_cast<char>(codePoint));
    } else {
      nonBasic.insert(codePoint);
    }
  }
  size_t handled = output.size();
  if (handled > 0) output += kDelimiter;

  DeltaCodec codec;
  uint64_t delta = 0;
  char32_t next = kFirstNonBasic;
  for (const char32_t current : nonBasic) {
    delta += uint64_t{current - next} * (handled + 1);
    for (const char32_t codePoint : codePoints) {
      if (codePoint < current) ++delta;
      if (codePoint != current) continue;
      if (delta > kMaxDelta) return std::nullopt;
      codec.Write(delta, output);
      codec.Adapt(delta, ++handled);
      delta = 0;
    }
    ++delta;
    next = current + 1;
  }
  return output;
}

// Section 6.2.
std::optional<std::u32string> PunycodeDecode(std::string_view text) {
  if (!IsAscii(text)) return std::nullopt;

  std::u32string output;
  if (const size_t delimiter = text.rfind(kDelimiter); delimiter != text.npos && delimiter > 0) {
    output.assign(text.begin(), text.begin() + delimiter);
    text.remove_prefix(delimiter + 1);
  }

  DeltaCodec codec;
  uint64_t codePoint = kFirstNonBasic;
  uint64_t position = 0;
  while (!text.empty()) {
    const std::optional<uint64_t> delta = codec.Read(text);
    if (!delta) return std::nullopt;
    const size_t count = output.size() + 1;
    codec.Adapt(*delta, count);
    position += *delta;
    codePoint += position / count;
    position %= count;
    if (codePoint > kMaxCodePoint) return std::nullopt;
    output.insert(position++, 1, static_cast<char32_t>(codePoint));
  }
  return output;
}
