/*
 * Finds tags and text by plain searches for '<' and '>', copying nothing. Passing a token's `end`
 * as the next `from` steps through the HTML.
 */
#include "foundation/html_scan.h"

#include <algorithm>

#include "foundation/text.h"

namespace {

HtmlToken TokenBetween(std::string_view html, size_t start, size_t end) {
  return {html.substr(start, end - start), start, end};
}

std::optional<HtmlToken> TagAt(std::string_view html, size_t start) {
  const size_t close = html.find('>', start);
  if (close == html.npos) return std::nullopt;
  return TokenBetween(html, start, close + 1);
}

// The name must be followed by '>', "/>" or white space, so "b" does not match "<body>". The size
// check also guarantees that `rest` has a first character.
bool StartsWithTagName(std::string_view text, std::string_view name) {
  if (text.size() <= name.size() || !StartsWithNoCase(text, name)) return false;
  const std::string_view rest = text.substr(name.size());
  return rest.starts_with('>') || rest.starts_with("/>") || kWhitespace.find(rest.front()) != kWhitespace.npos;
}

}  // namespace

std::optional<HtmlToken> FindHtmlTag(std::string_view html, std::string_view name) {
  for (size_t start = html.find('<'); start != html.npos; start = html.find('<', start + 1)) {
    // An unclosed match ends the search, since no '>' is left for a later tag either.
    if (StartsWithTagName(html.substr(start + 1), name)) return TagAt(html, start);
  }
  return std::nullopt;
}

std::optional<HtmlToken> NextHtmlToken(std::string_view html, size_t from) {
  const size_t start = html.find_first_not_of(kWhitespace, from);
  if (start == html.npos) return std::nullopt;
  if (html[start] == '<') return TagAt(html, start);
  return TokenBetween(html, start, std::min(html.find('<', start), html.size()));
}
