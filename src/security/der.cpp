/*
 * Builds DER elements as byte strings, from the inside out: a function first puts the content
 * together, then DerElement sets the header from WriteDerHeader in front of it. The functions
 * share no state and return new strings, so the result of one call can serve as a piece of the
 * next. Malformed identifier text is the one input rejected here with an exception.
 */
#include "security/der.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <vector>

std::string WriteDerHeader(uint8_t tag, size_t contentLength) {
  std::string header(1, static_cast<char>(tag));
  if (contentLength < 0x80) {
    header += static_cast<char>(contentLength);
    return header;
  }
  std::string lengthBytes;
  // The lowest byte is taken first and each higher one goes in front, which gives big-endian order
  // without leading zeros. A length of 300 (0x012C) yields 01 2C, and the header ends in 82 01 2C.
  for (size_t rest = contentLength; rest != 0; rest >>= 8)
    lengthBytes.insert(0, 1, static_cast<char>(rest & 0xFF));
  header += static_cast<char>(0x80 | lengthBytes.size());
  return header + lengthBytes;
}

std::string DerElement(uint8_t tag, std::string_view content) {
  std::string element = WriteDerHeader(tag, content.size());
  element += content;
  return element;
}

std::string DerConstructed(uint8_t tag, std::initializer_list<std::string_view> pieces) {
  std::string content;
  for (const std::string_view piece : pieces)
    content += piece;
  return DerElement(tag, content);
}

std::string DerSequence(std::initializer_list<std::string_view> pieces) {
  return DerConstructed(DerTag::Sequence, pieces);
}

std::string DerSetOf(std::initializer_list<std::string_view> elements) {
  std::vector<std::string_view> sorted(elements);
  std::sort(sorted.begin(), sorted.end());  // Bytes compare as unsigned in std::char_traits<char>.
  std::string content;
  for (const std::string_view element : sorted)
    content += element;
  return DerElement(DerTag::Set, content);
}

std::string DerUnsignedInteger(std::string_view bigEndian) {
  // The last byte stays even when it is zero, so the number zero keeps one content byte.
  while (bigEndian.size() > 1 && bigEndian.front() == '\0')
    bigEndian.remove_prefix(1);
  std::string content;
  // The top bit is the sign in DER, so 80 is written as 00 80. Empty input, which DerSmallInteger
  // passes for 0, becomes a single 00.
  if (bigEndian.empty() || static_cast<uint8_t>(bigEndian.front()) >= 0x80) content += '\0';
  content += bigEndian;
  return DerElement(DerTag::Integer, content);
}

std::string DerSmallInteger(unsigned value) {
  std::string bytes;
  for (unsigned rest = value; rest != 0; rest >>= 8)
    bytes.insert(0, 1, static_cast<char>(rest & 0xFF));
  return DerUnsignedInteger(bytes);
}

std::string DerNull() { return DerElement(DerTag::Null, {}); }

std::string DerOctetString(std::string_view bytes) { return DerElement(DerTag::OctetString, bytes); }

std::string DerObjectIdentifier(std::string_view dotted) {
  std::vector<unsigned long long> arcs;
  // The bound includes the end of the text, so "1.2." gets one more round with an empty arc and is
  // refused, as is empty text.
  for (size_t start = 0; start <= dotted.size();) {
    const size_t end = std::min(dotted.find('.', start), dotted.size());
    unsigned long long arc = 0;
    const auto [stop, error] = std::from_chars(dotted.data() + start, dotted.data() + end, arc);
    if (error != std::errc() || stop != dotted.data() + end || end == start) {
      throw std::invalid_argument("not an object identifier");
    }
    arcs.push_back(arc);
    start = end + 1;
  }
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39))
    throw std::invalid_argument("not an object identifier");

  std::string content;
  // Seven bits go into each byte, and all but the last byte have the top bit set: 113549 becomes
  // 86 F7 0D.
  auto appendArc = [&content](unsigned long long arc) {
    std::string base128(1, static_cast<char>(arc & 0x7F));
    for (arc >>= 7; arc != 0; arc >>= 7)
      base128.insert(0, 1, static_cast<char>(0x80 | (arc & 0x7F)));
    content += base128;
  };
  // The first two arcs share one number, so 1.2 becomes 42 (2A); this is why the second must stay
  // below 40 after a 0 or 1.
  appendArc(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i)
    appendArc(arcs[i]);
  return DerElement(DerTag::ObjectIdentifier, content);
}

std::string DerAlgorithm(std::string_view dotted, std::string_view parameters) {
  // The temporary identifier string lives until the whole return expression is done, so the view
  // of it in the list stays valid.
  return DerSequence({DerObjectIdentifier(dotted), parameters});
}
