#include "foundation/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr size_t kMinLineLength = 10;
constexpr size_t kMinDecodableLength = 3;

// The two characters for every 12 bits, so that three bytes take two look-ups.
constexpr auto kCharacterPairs = [] {
  std::array<char[2], 4096> pairs{};
  for (size_t bits = 0; bits < pairs.size(); ++bits) {
    pairs[bits][0] = kAlphabet[bits >> 6];
    pairs[bits][1] = kAlphabet[bits & 63];
  }
  return pairs;
}();

// Negative, and still so after shifting and merging with valid values: one test covers a whole group.
constexpr int8_t kInvalid = -1;

constexpr auto kCharacterValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(kInvalid);
  for (size_t value = 0; value < kAlphabet.size(); ++value) {
    values[kAlphabet[value]] = static_cast<int8_t>(value);
  }
  values[kPad] = 0;
  return values;
}();

uint32_t ByteValue(char byte) { return static_cast<uint8_t>(byte); }

int32_t CharacterValue(char character) { return kCharacterValues[ByteValue(character)]; }

void Base64EncodeTriple(const char* triple, char* quad) {
  const uint32_t bits = ByteValue(triple[0]) << 16 | ByteValue(triple[1]) << 8 | ByteValue(triple[2]);
  std::memcpy(quad, kCharacterPairs[bits >> 12], 2);
  std::memcpy(quad + 2, kCharacterPairs[bits & 0xFFF], 2);
}

// Returns the end of what it wrote.
char* EncodeUnwrapped(std::string_view bytes, char* out) {
  for (; bytes.size() >= 3; bytes.remove_prefix(3), out += 4) {
    Base64EncodeTriple(bytes.data(), out);
  }
  if (bytes.empty()) return out;

  char triple[3] = {};
  std::ranges::copy(bytes, triple);
  Base64EncodeTriple(triple, out);
  std::fill(out + bytes.size() + 1, out + 4, kPad);
  return out + 4;
}

void EncodeWrapped(std::string_view bytes, LineWrap wrap, char* out) {
  char* lineStart = out;
  while (!bytes.empty()) {
    const size_t room = wrap.lineLength - (out - lineStart);
    const std::string_view piece = bytes.substr(0, (room + 3) / 4 * 3);
    bytes.remove_prefix(piece.size());
    out = EncodeUnwrapped(piece, out);
    if (static_cast<size_t>(out - lineStart) < wrap.lineLength) return;

    // What the last group wrote past the end of the line moves behind the separator.
    char* const lineEnd = lineStart + wrap.lineLength;
    std::copy_backward(lineEnd, out, out + wrap.separator.size());
    lineStart = std::ranges::copy(wrap.separator, lineEnd).out;
    out += wrap.separator.size();
  }
}

// False, with nothing written, when one of the four characters is invalid.
inline bool Base64DecodeQuad(const char* quad, char* triple) {
  const int32_t bits = CharacterValue(quad[0]) << 18 | CharacterValue(quad[1]) << 12 | CharacterValue(quad[2]) << 6
                       | CharacterValue(quad[3]);
  if (bits < 0) return false;
  triple[0] = static_cast<char>(bits >> 16);
  triple[1] = static_cast<char>(bits >> 8);
  triple[2] = static_cast<char>(bits);
  return true;
}

// Takes the next four valid characters off the text, or as many as are left, and returns their number.
size_t Base64StripInvalid(std::string_view& text, char (&quad)[4]) {
  size_t count = 0;
  for (; count < 4 && !text.empty(); text.remove_prefix(1)) {
    if (CharacterValue(text.front()) != kInvalid) quad[count++] = text.front();
  }
  return count;
}

std::string DecodeAnyLength(std::string_view text) {
  // The number of characters before the padding tells the length, whatever the padding claims.
  text = text.substr(0, text.find_last_of(kAlphabet) + 1);

  std::string bytes((text.size() + 3) / 4 * 3, '\0');
  char* out = bytes.data();
  while (!text.empty()) {
    if (text.size() >= 4 && Base64DecodeQuad(text.data(), out)) {
      text.remove_prefix(4);
      out += 3;
    } else {
      char quad[4] = {kPad, kPad, kPad, kPad};
      const size_t count = Base64StripInvalid(text, quad);
      Base64DecodeQuad(quad, out);
      out += count * 3 / 4;
    }
  }
  bytes.resize(out - bytes.data());
  return bytes;
}

}  // namespace

std::string Base64Encode(std::string_view bytes, LineWrap wrap) {
  std::string text;
  AppendBase64(text, bytes, wrap);
  return text;
}

void AppendBase64(std::string& out, std::string_view bytes, LineWrap wrap) {
  const size_t start = out.size();
  const size_t characters = (bytes.size() + 2) / 3 * 4;
  if (wrap.lineLength < kMinLineLength || wrap.separator.empty()) {
    out.resize(start + characters);
    EncodeUnwrapped(bytes, out.data() + start);
  } else {
    out.resize(start + characters + characters / wrap.lineLength * wrap.separator.size());
    EncodeWrapped(bytes, wrap, out.data() + start);
  }
}

std::string Base64Decode(std::string_view text) {
  return text.size() < kMinDecodableLength ? std::string() : DecodeAnyLength(text);
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string text = Base64Encode(bytes);
  std::erase(text, kPad);
  std::ranges::replace(text, '+', '-');
  std::ranges::replace(text, '/', '_');
  return text;
}

std::string Base64UrlDecode(std::string_view text) {
  std::string standard(text);
  std::ranges::replace(standard, '-', '+');
  std::ranges::replace(standard, '_', '/');
  return DecodeAnyLength(standard);
}
