#include "foundation/json.h"

#include "foundation/base64.h"
#include "foundation/text.h"

namespace {

constexpr size_t npos = std::string_view::npos;

// Removes one `open` from the front and one `close` from the back, each only where it stands.
std::string_view Unwrapped(std::string_view text, char open, char close) {
  if (text.starts_with(open)) text.remove_prefix(1);
  if (text.ends_with(close)) text.remove_suffix(1);
  return text;
}

// The first comma outside strings, objects and arrays.
size_t FindTopLevelComma(std::string_view text) {
  for (size_t index = 0; index < text.size();) {
    switch (text[index++]) {
      case ',': return index - 1;
      case '"': index = SkipJsonString(text, index); break;
      case '{': index = SkipJsonBlock(text, '{', '}', index); break;
      case '[': index = SkipJsonBlock(text, '[', ']', index); break;
    }
  }
  return npos;
}

// The members of an object or the elements of an array.
std::vector<std::string_view> SplitBlock(std::string_view block, char open, char close) {
  std::vector<std::string_view> pieces;
  std::string_view rest = Unwrapped(Trimmed(block), open, close);
  while (!rest.empty()) {
    const size_t comma = FindTopLevelComma(rest);
    const size_t length = comma == npos ? rest.size() : comma + 1;
    std::string_view piece = Trimmed(rest.substr(0, length));
    rest.remove_prefix(length);
    if (piece.empty()) break;
    if (piece.ends_with(',')) piece.remove_suffix(1);
    pieces.push_back(piece);
  }
  return pieces;
}

std::optional<char> EscapedCharacter(char letter) {
  switch (letter) {
    case '"':
    case '/':
    case '\\': return letter;
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return std::nullopt;
  }
}

}  // namespace

std::string_view FindJsonValue(std::string_view json, std::string_view keyPath) {
  while (true) {
    const size_t colon = keyPath.find(':');
    const std::string_view key = Trimmed(keyPath.substr(0, colon));
    if (key.empty()) return {};
    json = Trimmed(FindJsonMember(json, key).value_or(""));
    if (colon == npos) return json;
    keyPath.remove_prefix(colon + 1);
  }
}

std::string JsonGetStringValue(std::string_view json, std::string_view keyPath) {
  return JsonUnescape(Unwrapped(FindJsonValue(json, keyPath), '"', '"'));
}

int JsonGetIntValue(std::string_view json, std::string_view keyPath) {
  return LeadingInteger(FindJsonValue(json, keyPath));
}

bool JsonGetBoolValue(std::string_view json, std::string_view keyPath) {
  return EqualsNoCase(FindJsonValue(json, keyPath), "true");
}

std::optional<std::string_view> FindJsonMember(std::string_view object, std::string_view key) {
  for (const std::string_view piece : SplitBlock(object, '{', '}')) {
    const std::optional<JsonMember> member = SplitJsonMember(piece);
    if (member && EqualsNoCase(member->name, key)) return member->rawValue;
  }
  return std::nullopt;
}

std::vector<std::string_view> SplitJsonArray(std::string_view array) { return SplitBlock(array, '[', ']'); }

std::optional<JsonMember> SplitJsonMember(std::string_view member) {
  for (size_t index = 0; index < member.size();) {
    switch (member[index++]) {
      case '"': index = SkipJsonString(member, index); break;
      case ':': return JsonMember{Trimmed(member.substr(0, index - 1), " \t\r\n\""), member.substr(index)};
    }
  }
  return std::nullopt;
}

size_t SkipJsonString(std::string_view text, size_t index) {
  for (; index < text.size(); ++index) {
    if (text[index] == '"') return index + 1;
    if (text[index] == '\\') ++index;
  }
  return npos;
}

size_t SkipJsonBlock(std::string_view text, char open, char close, size_t index) {
  // Counted, not recursed: the depth is the peer's to choose.
  size_t depth = 1;
  while (index < text.size()) {
    const char character = text[index++];
    if (character == '"') {
      index = SkipJsonString(text, index);
    } else if (character == open) {
      ++depth;
    } else if (character == close && --depth == 0) {
      return index;
    }
  }
  return npos;
}

namespace {

// The control character of a \u00XX escape that starts at `index`, the backslash.
std::optional<char> EscapedControl(std::string_view text, size_t index) {
  const std::string_view escape = text.substr(index, 6);
  if (escape.size() != 6 || escape[1] != 'u' || escape[2] != '0' || escape[3] != '0'
      || (escape[4] != '0' && escape[4] != '1'))
    return std::nullopt;
  const char last = static_cast<char>(escape[5] | 0x20);
  int low = 0;
  if (last >= '0' && last <= '9') {
    low = last - '0';
  } else if (last >= 'a' && last <= 'f') {
    low = last - 'a' + 10;
  } else {
    return std::nullopt;
  }
  return static_cast<char>((escape[4] - '0') * 16 + low);
}

std::string Unescape(std::string_view text, bool controls) {
  std::string plain;
  for (size_t index = 0; index < text.size(); ++index) {
    if (text[index] != '\\') {
      plain += text[index];
      continue;
    }
    if (controls) {
      if (const std::optional<char> control = EscapedControl(text, index)) {
        plain += *control;
        index += 5;
        continue;
      }
    }
    if (++index < text.size()) {
      const std::optional<char> escaped = EscapedCharacter(text[index]);
      if (!escaped) plain += '\\';
      plain += escaped.value_or(text[index]);
    }
  }
  return plain;
}

}  // namespace

std::string JsonUnescape(std::string_view text) { return Unescape(text, false); }

std::string JsonGetWrittenStringValue(std::string_view json, std::string_view keyPath) {
  return Unescape(Unwrapped(FindJsonValue(json, keyPath), '"', '"'), true);
}

std::string DecodeJwtPayload(std::string_view token) {
  const size_t firstDot = token.find('.');
  if (firstDot == npos) return {};
  const size_t secondDot = token.find('.', firstDot + 1);
  if (secondDot == npos) return {};
  return Base64UrlDecode(token.substr(firstDot + 1, secondDot - firstDot - 1));
}

std::string JsonEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      case '\b': escaped += "\\b"; break;
      case '\f': escaped += "\\f"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          constexpr char kHex[] = "0123456789abcdef";
          escaped += "\\u00";
          escaped += kHex[(c >> 4) & 0xF];
          escaped += kHex[c & 0xF];
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}
