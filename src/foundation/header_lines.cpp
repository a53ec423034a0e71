#include "foundation/header_lines.h"

#include <algorithm>

#include "foundation/code_page.h"

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr std::string_view kWhitespaceOrSemicolon = " \t\r\n;";

bool StartsWithEmptyLine(std::string_view text) { return text.starts_with('\n') || text.starts_with(kCrlf); }

std::string_view SkipChars(std::string_view text, std::string_view set) {
  return text.substr(std::min(text.find_first_not_of(set), text.size()));
}

// Steps through a header block; each step is one line together with its continuation lines.
class FoldedLines {
 public:
  explicit FoldedLines(std::string_view headers) : headers_(headers) {}

  // False at the end of the block.
  bool Next() {
    start_ = end_;
    if (start_ == headers_.size() || StartsWithEmptyLine(headers_.substr(start_))) return false;
    do {
      const size_t lineFeed = headers_.find('\n', end_);
      end_ = lineFeed == npos ? headers_.size() : lineFeed + 1;
    } while (end_ < headers_.size() && (headers_[end_] == ' ' || headers_[end_] == '\t'));
    return true;
  }

  std::string_view Text() const { return headers_.substr(start_, end_ - start_); }

  // The text from the current line on; after the last step, the empty line and the body.
  std::string_view Rest() const { return headers_.substr(start_); }

  bool IsNamed(std::string_view name) const {
    return !name.empty() && StartsWithNoCase(Text(), name) && Text().substr(name.size()).starts_with(':');
  }

  std::optional<HeaderField> Field() const {
    const std::string_view text = Text();
    const size_t colon = text.find(':');
    if (colon == npos || colon == 0) return std::nullopt;
    return HeaderField{Trimmed(text.substr(0, colon)), Trimmed(text.substr(colon + 1)), start_, end_};
  }

 private:
  std::string_view headers_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// The length of the parameter value that the text begins with. A semicolon between quotes does not end it.
size_t ParameterValueLength(std::string_view text) {
  return std::min(text.starts_with('"') ? text.find('"', 1) : text.find(';'), text.size());
}

struct Parameter {
  std::string_view attribute;
  std::string_view value;
};

// Every "attribute=value" after the first semicolon, scanned as GetHeaderParameter scans.
std::vector<Parameter> ListParameters(std::string_view value) {
  std::vector<Parameter> parameters;
  std::string_view rest = value;
  for (size_t semicolon = rest.find(';'); semicolon != npos; semicolon = rest.find(';')) {
    rest = SkipChars(rest.substr(semicolon), kWhitespaceOrSemicolon);
    const size_t equals = rest.find_first_of("=;");
    if (equals == npos || rest[equals] != '=') continue;
    const std::string_view attribute = Trimmed(rest.substr(0, equals));
    rest = SkipChars(rest.substr(equals + 1), kWhitespace);
    const size_t length = ParameterValueLength(rest);
    // Blanks inside quotes are part of the value; RFC 2231 sections are joined as they stand.
    const bool quoted = rest.starts_with('"') && length < rest.size();
    parameters.push_back(
        {attribute, quoted ? rest.substr(1, length - 1) : Trimmed(rest.substr(0, length), " \t\r\n;\"")});
    if (length < rest.size()) rest.remove_prefix(length);
  }
  return parameters;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// RFC 2231, section 4: "%" and two hexadecimal digits stand for a byte; anything else stands for itself.
std::string PercentDecoded(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    if (low >= 0) {
      bytes += static_cast<char>(high << 4 | low);
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

// The section number of "name*N" or "name*N*", and whether it is extended; nothing for another attribute.
std::optional<std::pair<unsigned, bool>> SectionOf(std::string_view attribute, std::string_view name) {
  if (!StartsWithNoCase(attribute, name) || !attribute.substr(name.size()).starts_with('*')) return std::nullopt;
  std::string_view number = attribute.substr(name.size() + 1);
  const bool extended = number.ends_with('*');
  if (extended) number.remove_suffix(1);
  if (number.empty() || number.size() > 4 || number.find_first_not_of("0123456789") != npos) return std::nullopt;
  // "name*01" is not a section (RFC 2231, section 3).
  if (number.size() > 1 && number[0] == '0') return std::nullopt;
  unsigned section = 0;
  for (const char digit : number)
    section = section * 10 + static_cast<unsigned>(digit - '0');
  return std::pair{section, extended};
}

std::string ConvertedToUtf8(const std::string& bytes, std::string_view charset) {
  const UINT codePage = CharsetToCodePage(charset);
  if (codePage == 0 || !CanConvertCodePage(codePage)) return bytes;
  return WStringToMultiByte(MultiByteToWString(bytes, codePage), CP_UTF8);
}

}  // namespace

std::optional<HeaderField> GetHeaderValue(std::string_view headers, std::string_view name, int index) {
  // A line that begins with a CR is taken for a damaged empty line.
  for (FoldedLines line(headers); line.Next() && !line.Text().starts_with('\r');) {
    if (line.IsNamed(name) && index-- == 0) return line.Field();
  }
  return std::nullopt;
}

std::string_view GetHeaderValueOrEmpty(std::string_view headers, std::string_view name) {
  return GetHeaderValue(headers, name).value_or(HeaderField{}).value;
}

std::vector<HeaderField> GetHeaderFields(std::string_view headers) {
  std::vector<HeaderField> fields;
  for (FoldedLines line(headers); line.Next();) {
    if (const std::optional<HeaderField> field = line.Field()) fields.push_back(*field);
  }
  return fields;
}

std::optional<HeaderField> GetHeaderAt(std::string_view headers, int index) {
  for (FoldedLines line(headers); line.Next();) {
    const std::optional<HeaderField> field = line.Field();
    if (field && index-- == 0) return field;
  }
  return std::nullopt;
}

std::string_view GetHeaderMainValue(std::string_view value) { return Trimmed(value.substr(0, value.find(';'))); }

std::optional<std::string_view> GetHeaderParameter(std::string_view value, std::string_view name) {
  std::string_view rest = value;
  for (size_t semicolon = rest.find(';'); semicolon != npos; semicolon = rest.find(';')) {
    rest = SkipChars(rest.substr(semicolon), kWhitespaceOrSemicolon);
    const size_t equals = rest.find_first_of("=;");
    if (equals == npos || rest[equals] != '=') continue;

    const bool wanted = EqualsNoCase(Trimmed(rest.substr(0, equals)), name);
    rest = SkipChars(rest.substr(equals + 1), kWhitespace);
    const size_t length = ParameterValueLength(rest);
    if (wanted) return Trimmed(rest.substr(0, length), " \t\r\n;\"");
    // A quote that is never closed must not hide the parameters after it.
    if (length < rest.size()) rest.remove_prefix(length);
  }
  return std::nullopt;
}

void InsertHeaderLine(std::string& headers, std::string_view name, std::string_view value) {
  std::string line = std::string(name).append(": ").append(value);
  TrimChars(line, kWhitespace);
  line += kCrlf;

  if (const std::optional<size_t> emptyLine = FindBodyStart(headers)) {
    headers.insert(*emptyLine, line);
    return;
  }
  TrimChars(headers, kWhitespace);
  if (!headers.empty()) headers += kCrlf;
  headers += line;
}

void RemoveHeader(std::string& headers, std::string_view name, Occurrences which) {
  // The lines to keep are collected first, so that a body behind them moves only once.
  std::string kept;
  bool removing = true;
  FoldedLines line(headers);
  while (line.Next()) {
    if (removing && line.IsNamed(name)) {
      removing = which == Occurrences::All;
    } else {
      kept += line.Text();
    }
  }
  headers.replace(0, headers.size() - line.Rest().size(), kept);
}

std::optional<size_t> FindBodyStart(std::string_view text) {
  for (size_t lineFeed = text.find('\n'); lineFeed != npos; lineFeed = text.find('\n', lineFeed + 1)) {
    if (StartsWithEmptyLine(text.substr(lineFeed + 1))) return lineFeed + 1;
  }
  return std::nullopt;
}

std::string_view BodyAfterHeaders(std::string_view text) {
  const std::optional<size_t> emptyLine = FindBodyStart(text);
  return emptyLine ? text.substr(text.find('\n', *emptyLine) + 1) : std::string_view();
}

std::optional<std::string> GetMimeParameter(std::string_view value, std::string_view name) {
  const std::vector<Parameter> parameters = ListParameters(value);
  std::optional<std::string> plain;
  // The extended value's bytes, and its charset, from the unsplit form or from section 0.
  std::optional<std::string> extended;
  std::string charset;
  std::vector<std::pair<unsigned, std::string>> sections;
  bool anyExtendedSection = false;
  const auto splitCharset = [&](std::string_view text) {
    const size_t first = text.find('\'');
    const size_t second = first == npos ? npos : text.find('\'', first + 1);
    if (second == npos) return text;
    charset = text.substr(0, first);
    return text.substr(second + 1);
  };
  for (const auto& [attribute, text] : parameters) {
    if (EqualsNoCase(attribute, name)) {
      if (!plain) plain = std::string(text);
    } else if (attribute.size() == name.size() + 1 && StartsWithNoCase(attribute, name) && attribute.back() == '*') {
      if (!extended) extended = PercentDecoded(splitCharset(text));
    } else if (const auto section = SectionOf(attribute, name)) {
      const auto [number, encoded] = *section;
      if (number > 999 || std::ranges::any_of(sections, [&](const auto& taken) { return taken.first == number; })) {
        continue;
      }
      anyExtendedSection |= encoded;
      std::string_view sectionText = text;
      if (encoded && number == 0) sectionText = splitCharset(sectionText);
      sections.emplace_back(number, encoded ? PercentDecoded(sectionText) : std::string(sectionText));
    }
  }
  if (!extended && !sections.empty()) {
    std::ranges::sort(sections);
    std::string joined;
    // Sections count up from 0 without a gap; what follows a gap is not part of the value.
    for (unsigned expected = 0; const auto& [number, text] : sections) {
      if (number != expected++) break;
      joined += text;
    }
    if (!joined.empty() || sections.front().first == 0) extended = std::move(joined);
    if (!anyExtendedSection) charset.clear();
  }
  if (!extended) return plain;
  if (charset.empty()) return extended;
  return ConvertedToUtf8(*extended, charset);
}
