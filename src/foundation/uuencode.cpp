#include "foundation/uuencode.h"

#include <algorithm>
#include <cstdint>

#include "foundation/text.h"

namespace {

// Takes the first line off the text and returns it trimmed. A CRLF reads as one more line, which is empty.
std::string_view TakeLine(std::string_view& text) {
  const std::string_view line = text.substr(0, text.find_first_of(kCrlf));
  text.remove_prefix(std::min(line.size() + 1, text.size()));
  return Trimmed(line);
}

// What follows the line "begin <mode> <name>", or all of the text when it has none.
std::string_view AfterBeginLine(std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    if (TakeLine(rest).starts_with("begin ")) return rest;
  }
  return text;
}

// Zero is written as a blank or a backquote, and blanks at the end of a line may have been stripped on the way.
uint32_t ValueAt(std::string_view line, size_t index) { return index < line.size() ? (line[index] - ' ') & 63 : 0; }

// The first character tells how many bytes the line holds; the rest are groups of four for three bytes each.
void DecodeLine(std::string& out, std::string_view line) {
  const size_t end = out.size() + ValueAt(line, 0);
  for (size_t group = 1; out.size() < end; group += 4) {
    const uint32_t bits = ValueAt(line, group) << 18 | ValueAt(line, group + 1) << 12 | ValueAt(line, group + 2) << 6
                          | ValueAt(line, group + 3);
    out += {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8), static_cast<char>(bits)};
  }
  out.resize(end);
}

}  // namespace

std::string UuDecode(std::string_view text) {
  std::string bytes;
  for (std::string_view rest = AfterBeginLine(text); !rest.empty();) {
    const std::string_view line = TakeLine(rest);
    if (line == "end") break;
    DecodeLine(bytes, line);
  }
  return bytes;
}
