#include "foundation/header_lines.h"

#include <algorithm>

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
