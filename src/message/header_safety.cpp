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

// RFC 2047, section 2, asks this of a line that holds an encoded word; other lines may run to 78.
constexpr size_t kFoldWidth = 76;

// Appends one line of a value, folded before blanks. `used` is how much of the line stands before it.
void AppendFolded(std::string& out, std::string_view line, size_t used) {
  while (used + line.size() > kFoldWidth) {
    const size_t room = kFoldWidth > used ? kFoldWidth - used : 0;
    // The last blank within the room that follows text; else the first one after it.
    size_t cut = std::string_view::npos;
    for (size_t i = std::min(room, line.size() - 1); i > 0; --i) {
      if (IsBlank(line[i]) && !IsBlank(line[i - 1])) {
        cut = i;
        break;
      }
    }
    if (cut == std::string_view::npos) {
      for (size_t i = room + 1; i < line.size(); ++i) {
        if (IsBlank(line[i]) && !IsBlank(line[i - 1])) {
          cut = i;
          break;
        }
      }
    }
    // A fold needs text after it: a line of blanks alone would be no fold (RFC 5322, section 3.2.2).
    if (cut == std::string_view::npos || line.find_first_not_of(" \t", cut) == std::string_view::npos) break;
    out += line.substr(0, cut);
    out += "\r\n";
    line.remove_prefix(cut);
    used = 0;
  }
  out += line;
}

}  // namespace

std::string FoldLongLines(std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(value.size() + value.size() / 32);
  size_t used = name.size() + 2;
  while (true) {
    const size_t end = value.find("\r\n");
    AppendFolded(out, value.substr(0, end), used);
    if (end == std::string_view::npos) break;
    out += "\r\n";
    value.remove_prefix(end + 2);
    used = 0;
  }
  return out;
}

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
