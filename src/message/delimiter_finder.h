// Finding the delimiter lines of a multipart body in time linear in the text, whatever the boundary's length.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/text.h"

enum class LetterCase { Exact, Ignored };

// Finds every place of a delimiter in one pass over the text (Knuth, Morris and Pratt), so that a text full of near
// matches costs no more than any other.
class DelimiterFinder {
 public:
  DelimiterFinder(std::string delimiter, LetterCase letterCase)
      : ignoreCase_(letterCase == LetterCase::Ignored),
        pattern_(ignoreCase_ ? ToLowerAscii(delimiter) : std::move(delimiter)),
        fallback_(pattern_.size(), 0) {
    for (size_t i = 1, k = 0; i < pattern_.size(); ++i) {
      while (k > 0 && pattern_[i] != pattern_[k])
        k = fallback_[k - 1];
      if (pattern_[i] == pattern_[k]) ++k;
      fallback_[i] = k;
    }
  }

  size_t size() const { return pattern_.size(); }
  // The next search starts afresh, so that no match begins inside a delimiter line that was taken.
  void Restart() { resume_ = std::string_view::npos; }

  // The next place at or after `from` where the delimiter stands, or npos. A call with a `from` other than the end of
  // the last match starts afresh.
  size_t Next(std::string_view text, size_t from) {
    if (pattern_.empty()) return std::string_view::npos;
    if (from != resume_) matched_ = 0;
    // A first character without case (the "-" of every delimiter) lets the search jump from one to the next, and
    // the text between parts, base64 above all, seldom holds it.
    const bool jump = !ignoreCase_ || ToUpperAscii(pattern_[0]) == pattern_[0];
    for (size_t i = from; i < text.size(); ++i) {
      if (matched_ == 0 && jump && (i = text.find(pattern_[0], i)) == std::string_view::npos) break;
      const char c = ignoreCase_ ? ToLowerAscii(text[i]) : text[i];
      while (matched_ > 0 && c != pattern_[matched_])
        matched_ = fallback_[matched_ - 1];
      if (c == pattern_[matched_]) ++matched_;
      if (matched_ == pattern_.size()) {
        matched_ = fallback_[matched_ - 1];
        resume_ = i + 1;
        return i + 1 - pattern_.size();
      }
    }
    resume_ = text.size();
    return std::string_view::npos;
  }

  // Delimiters count only at the start of a line.
  static bool AtLineStart(std::string_view text, size_t place, size_t bodyStart) {
    return place == bodyStart || (place > 0 && (text[place - 1] == '\n' || text[place - 1] == '\r'));
  }

 private:
  bool ignoreCase_;
  std::string pattern_;
  std::vector<size_t> fallback_;
  size_t matched_ = 0;
  size_t resume_ = std::string_view::npos;
};
