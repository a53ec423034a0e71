#include "message/header_safety.h"

namespace {

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The length of the line break at the start of the text: CRLF, CR or LF.
size_t LineBreakLength(std::string_view text) { return text.starts_with("\r\n") ? 2 : 1; }

// Whether the line that starts here holds more than blanks before its end.
bool ContinuationHasText(std::string_view line) {
  for (const char c : line) {
    if (IsLineBreak(c)) return false;
    if (!IsBlank(c)) return true;
  }
  return false;
}

}  // namespace

std::string FoldSafe(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    if (!IsLineBreak(c)) {
      out += c;
      ++i;
      continue;
    }
    i += LineBreakLength(value.substr(i));
    const std::string_view rest = value.substr(i);
    if (rest.empty()) break;
    if (IsBlank(rest.front()) && ContinuationHasText(rest)) {
      out += "\r\n";
    } else {
      if (!out.empty() && !IsBlank(out.back())) out += ' ';
      while (i < value.size() && IsBlank(value[i]))
        ++i;
    }
  }
  return out;
}

std::string SafeFieldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c > ' ' && c < 0x7F && c != ':') out += c;
  }
  return out;
}

std::string QuotedStringContent(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (const char c : FoldSafe(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string SafeToken(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > ' ' && byte != 0x7F && c != '"' && c != '?') out += c;
  }
  return out;
}
