// Finds tags and runs of text in HTML.
// It is not a parser: a tag ends at the first '>', even inside quotes or a comment.
#pragma once

#include <optional>
#include <string_view>

// A piece of the HTML that was scanned, with the offsets of its first character and of the one after its last.
struct HtmlToken {
  std::string_view text;
  size_t start = 0;
  size_t end = 0;
};

// The first opening tag of that name, in any case, from its '<' to its '>'. Nothing when that tag is never closed.
std::optional<HtmlToken> FindHtmlTag(std::string_view html, std::string_view name);

// The tag, or the text up to the next tag, that follows any white space at `from`. Nothing at the end of the HTML or at
// a tag that is never closed.
std::optional<HtmlToken> NextHtmlToken(std::string_view html, size_t from = 0);
