#include "foundation/encoded_words.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "foundation/base64.h"
#include "foundation/code_page.h"
#include "foundation/quoted_printable.h"
#include "foundation/text.h"

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr std::string_view kWordStart = "=?";
constexpr std::string_view kWordEnd = "?=";

struct EncodedWord {
  std::string_view textBefore;
  // The word as it stands, for a charset that cannot be read.
  std::string_view raw;
  std::string_view charset;
  std::string bytes;
};

// RFC 5322, section 2.2.3; a fold made with a bare line feed is unfolded alike.
std::string Unfold(std::string_view raw) {
  std::string text;
  for (size_t index = 0; index < raw.size(); ++index) {
    const std::string_view rest = raw.substr(index);
    if (rest.starts_with("\r\n ") || rest.starts_with("\r\n\t")) {
      index += kCrlf.size();
    } else if (rest.starts_with("\n ") || rest.starts_with("\n\t")) {
      ++index;
    }
    text += raw[index];
  }
  return text;
}

// The charset of a word, without the language that RFC 2231, section 5, lets follow it.
std::string_view WordCharset(std::string_view charset) { return charset.substr(0, charset.find('*')); }

// RFC 2047, section 4.2.
std::string DecodeQ(std::string_view encoded) {
  std::string text(encoded);
  std::ranges::replace(text, '_', ' ');
  return QuotedPrintableDecode(text);
}

// Takes everything up to the end of the first "=?charset?encoding?text?=" off the text, unless that is malformed.
std::optional<EncodedWord> TakeWord(std::string_view& text) {
  const size_t start = text.find(kWordStart);
  if (start == npos) return std::nullopt;
  const size_t charsetStart = start + kWordStart.size();
  const size_t charsetEnd = text.find('?', charsetStart);
  if (charsetEnd == npos) return std::nullopt;

  const std::string_view encoding = text.substr(charsetEnd, 3);
  const bool isBase64 = EqualsNoCase(encoding, "?B?");
  if (!isBase64 && !EqualsNoCase(encoding, "?Q?")) return std::nullopt;
  const size_t encodedStart = charsetEnd + encoding.size();
  const size_t encodedEnd = text.find(kWordEnd, encodedStart);
  if (encodedEnd == npos) return std::nullopt;

  const std::string_view encoded = text.substr(encodedStart, encodedEnd - encodedStart);
  EncodedWord word{text.substr(0, start), text.substr(start, encodedEnd + kWordEnd.size() - start),
                   WordCharset(text.substr(charsetStart, charsetEnd - charsetStart)),
                   isBase64 ? Base64Decode(encoded) : DecodeQ(encoded)};
  text.remove_prefix(encodedEnd + kWordEnd.size());
  return word;
}

// Builds the UTF-8 text. Adjacent words of one charset are converted together, because senders do split a
// multi-byte character between two of them.
class HeaderTextBuilder {
 public:
  explicit HeaderTextBuilder(UINT defaultCodePage) : defaultCodePage_(defaultCodePage), header_{{}, defaultCodePage} {}

  void AddPlainText(std::string_view text) {
    FlushWords();
    AppendAsUtf8(text, defaultCodePage_);
  }

  void AddWord(const EncodedWord& word) {
    // Blanks between two words are not part of the text (RFC 2047, section 6.2).
    const bool adjacent = Trimmed(word.textBefore, " \t\r\n").empty();
    if (!adjacent) AddPlainText(word.textBefore);
    // A word in a charset that cannot be read is shown as it stands (RFC 2047, section 6.2), and so are the blanks
    // before it, which belong to no pair of words then.
    if (const UINT codePage = CharsetToCodePage(word.charset);
        !word.charset.empty() && (codePage == 0 || !CanConvertCodePage(codePage))) {
      FlushWords();
      if (adjacent && last_ != Last::Nothing) AppendAsUtf8(word.textBefore, defaultCodePage_);
      AppendAsUtf8(word.raw, defaultCodePage_);
      last_ = Last::RawWord;
      return;
    }
    if (adjacent && last_ == Last::RawWord) AppendAsUtf8(word.textBefore, defaultCodePage_);
    last_ = Last::DecodedWord;
    if (!EqualsNoCase(word.charset, charset_)) FlushWords();
    charset_ = word.charset;
    wordBytes_ += UpToNul(word.bytes);
  }

  DecodedHeader Finish(std::string_view tail) {
    AddPlainText(tail);
    return std::move(header_);
  }

 private:
  void FlushWords() {
    if (wordBytes_.empty()) return;
    if (!charset_.empty()) header_.codePage = CharsetToCodePage(charset_);  // Always one that can be converted.
    AppendAsUtf8(wordBytes_, charset_.empty() ? defaultCodePage_ : header_.codePage);
    wordBytes_.clear();
  }

  void AppendAsUtf8(std::string_view text, UINT codePage) {
    header_.text += BstrToCodePage(CodePageToBstr(text, codePage).Get(), CP_UTF8);
  }

  UINT defaultCodePage_;
  DecodedHeader header_;
  std::string_view charset_;
  std::string wordBytes_;
  // Blanks before a word are dropped at the start, and between two words that are decoded.
  enum class Last { Nothing, DecodedWord, RawWord } last_ = Last::Nothing;
};

}  // namespace

DecodedHeader DecodeMimeHeader(std::string_view raw, UINT defaultCodePage) {
  const std::string unfolded = Unfold(raw);
  std::string_view rest = unfolded;
  HeaderTextBuilder builder(defaultCodePage);
  while (const std::optional<EncodedWord> word = TakeWord(rest)) {
    builder.AddWord(*word);
  }
  return builder.Finish(rest);
}

std::string DecodeMimeHeaderCp(std::string_view raw, UINT defaultCodePage) {
  return DecodeMimeHeader(raw, defaultCodePage).text;
}
