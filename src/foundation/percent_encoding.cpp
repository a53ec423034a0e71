#include "foundation/percent_encoding.h"

#include "foundation/text.h"

namespace {

bool IsLetterOrDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string PercentEncode(std::string_view text, std::string_view extraSafe) {
  if (extraSafe.find('%') != std::string_view::npos) extraSafe = {};

  std::string encoded;
  for (const char byte : text) {
    if (IsLetterOrDigit(byte) || extraSafe.find(byte) != std::string_view::npos) {
      encoded += byte;
    } else {
      encoded += '%' + ToHex(std::string_view(&byte, 1));
    }
  }
  return encoded;
}
