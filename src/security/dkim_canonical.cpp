/*
 * Turns a message into the exact bytes that a DKIM signature covers, and folds the long tag values
 * for output. The body goes through CollapseWhitespace (relaxed only) and BodyLines into the hash.
 * The header fields are filtered by HeaderNames, brought into canonical form one by one and placed
 * by DkimAddSignedHeader, while the h= list grows in step with them. Both must describe the same
 * fields, or a verifier would rebuild other bytes.
 */
#include "security/dkim_canonical.h"

#include <algorithm>

#include "foundation/address.h"
#include "foundation/base64.h"
#include "foundation/header_lines.h"
#include "foundation/text.h"
#include "security/hash_signer.h"

namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kLineEnds = "\r\n";
constexpr std::string_view kEmptySha1 = "2jmj7l5rSw0yVb/vlWAYkK/YBwk=";
constexpr std::string_view kEmptySha256 = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
constexpr size_t kFoldWidth = 76;
// Four spaces of continuation and 72 characters make up the 76 of kFoldWidth.
constexpr size_t kSignatureLine = 72;
constexpr std::string_view kContinuation = "\r\n    ";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// Gives the names in lower case, without blanks, empty entries or duplicates. A list of blanks
// counts as none and selects the defaults.
std::vector<std::string> HeaderNames(std::optional<std::string_view> names) {
  std::vector<std::string> list;
  for (const std::string& piece : SplitAddressList(names && !Trimmed(*names).empty() ? *names : kDkimDefaultHeaders)) {
    const std::string name = ToLowerAscii(Trimmed(piece));
    // A Bcc field never reaches a recipient (the DATA writer drops it), so a signature over it could not verify, and
    // its name in h= would tell every recipient that one existed.
    if (name == "bcc") continue;
    if (!name.empty() && std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  }
  return list;
}

// The lines of the body with their ends as CRLF and the empty lines at its end dropped; no line end after the last.
std::string BodyLines(std::string_view body) {
  std::string lines;
  // Line ends are held back until another line follows, so those at the end of the body are never
  // written. "a\n\n\nb\n\n" becomes a, three CRLFs and b.
  size_t pendingLineEnds = 0;
  for (size_t i = 0; i < body.size();) {
    if (IsLineEnd(body[i])) {
      // A CRLF counts as one line end; a CR or LF on its own counts as one too.
      i += body.substr(i).starts_with(kCrlf) ? 2 : 1;
      ++pendingLineEnds;
      continue;
    }
    const size_t end = std::min(body.find_first_of(kLineEnds, i), body.size());
    for (; pendingLineEnds > 0; --pendingLineEnds)
      lines += kCrlf;
    lines += body.substr(i, end - i);
    i = end;
  }
  return lines;
}

}  // namespace

// CALG_SHA1 selects the SHA-1 constant, and every other value the SHA-256 one.
std::string DkimEmptyBodyHash(ALG_ID algorithm) {
  return std::string(algorithm == CALG_SHA1 ? kEmptySha1 : kEmptySha256);
}

std::string DkimBodyHash(std::string_view message, size_t bodyOffset, bool relaxed, ALG_ID algorithm) {
  message = UpToNul(message);
  // The offset may lie past the end when the message has no body; that counts as an empty one.
  const std::string_view body = bodyOffset < message.size() ? message.substr(bodyOffset) : std::string_view();
  // Section 3.4.4: in relaxed mode runs of blanks inside a line become one SP, and those at the end of a line go.
  const std::string lines = BodyLines(relaxed ? CollapseWhitespace(body) : std::string(body));
  // An empty body is empty when relaxed and one CRLF when simple (section 3.4.3, and errata 3192).
  if (lines.empty() && relaxed) return DkimEmptyBodyHash(algorithm);

  CHashSigner hash;
  // BodyLines leaves out the last line end, so it is added here. For an empty body in simple mode
  // this CRLF is the whole input.
  if (!hash.InitHash(algorithm) || !hash.HashData(lines) || !hash.HashData(kCrlf)) return {};
  const auto digest = hash.GetHashValue();
  return digest ? Base64Encode(*digest) : std::string();
}

std::string DkimRelaxHeaderValue(std::string_view field) {
  std::string unfolded;
  size_t i = 0;
  while (i < field.size()) {
    const size_t end = std::min(field.find_first_of(kLineEnds, i), field.size());
    unfolded += Trimmed(field.substr(i, end - i));
    i = std::min(field.find_first_not_of(kLineEnds, end), field.size());
    // Only a line that begins with a blank continues the field with a space: "Subject:
    // a\r\n\tb\r\n" becomes "Subject: a b\r\n".
    if (end < field.size() && i < field.size() && IsBlank(field[i])) {
      unfolded += ' ';
      i = std::min(field.find_first_not_of(kBlanks, i), field.size());
    }
  }
  std::string result(Trimmed(unfolded));
  result += kCrlf;
  return result;
}

std::string CollapseWhitespace(std::string_view text) {
  std::string collapsed;
  collapsed.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (!IsBlank(text[i])) {
      collapsed += text[i++];
      continue;
    }
    const size_t end = std::min(text.find_first_not_of(kBlanks, i), text.size());
    // A run before a line end or at the end of the text leaves nothing behind: "a \t b  \r\n"
    // becomes "a b\r\n".
    if (end < text.size() && !IsLineEnd(text[end])) collapsed += ' ';
    i = end;
  }
  return collapsed;
}

void DkimAddSignedHeader(std::vector<std::string>& fields, std::string_view name, std::string_view canonicalField) {
  std::string carried(canonicalField);
  const std::string prefix = std::string(name) + ':';
  // The new field takes the first slot of its name, and each older one moves on to the next such
  // slot; the oldest is appended. With A1 and A2 stored as [A2, A1], adding A3 gives [A3, A2, A1].
  // Slots of other names stay as they are.
  for (std::string& field : fields) {
    if (StartsWithNoCase(field, prefix)) std::swap(field, carried);
  }
  fields.push_back(std::move(carried));
}

DkimCanonicalHeaders DkimCanonicalizeHeaders(std::string_view headerBlock, bool relaxed,
                                             std::optional<std::string_view> names) {
  const std::vector<std::string> list = HeaderNames(names);
  DkimCanonicalHeaders result{{}, "h="};
  std::vector<std::string> fields;
  for (const HeaderField& field : GetHeaderFields(headerBlock)) {
    const auto listed =
        std::find_if(list.begin(), list.end(), [&](const std::string& n) { return EqualsNoCase(n, field.name); });
    if (listed == list.end()) continue;
    // The name is added once for each field found, so a name that occurs twice in the message also
    // stands twice in h=.
    result.tagList += *listed + ':';
    const std::string_view raw = headerBlock.substr(field.start, field.end - field.start);
    if (!relaxed) {
      DkimAddSignedHeader(fields, *listed, raw);
      continue;
    }
    // Section 3.4.2: the name in lower case, and no blanks around the colon.
    const std::string unfolded = DkimRelaxHeaderValue(raw);
    // A field without a colon gives an empty value here, which the next two steps accept.
    std::string_view value = std::string_view(unfolded).substr(std::min(unfolded.find(':'), unfolded.size()));
    if (!value.empty()) value.remove_prefix(1);
    value.remove_prefix(std::min(value.find_first_not_of(kBlanks), value.size()));
    DkimAddSignedHeader(fields, *listed, *listed + ':' + CollapseWhitespace(value));
  }

  std::string joined;
  for (const std::string& field : fields)
    joined += field;
  result.canonical = NormalizeCrlf(joined);
  if (relaxed) {
    result.canonical = std::string(Trimmed(result.canonical)) + std::string(kCrlf);
  } else if (!result.canonical.empty() && !result.canonical.ends_with(kCrlf)) {
    // Simple canonicalization changes nothing, not even blanks at the end of the last field.
    result.canonical += kCrlf;
  }
  // Removes the colon after the last name. Without any selected field the text is still "h=" and
  // stays so.
  if (result.tagList.ends_with(':')) result.tagList.pop_back();
  return result;
}

std::string FoldTagList(std::string_view text) {
  if (text.size() < kFoldWidth + 1) return std::string(text);
  const std::vector<std::string_view> segments = Split(text, ':');
  if (segments.size() == 1) return std::string(text);
  std::string folded(segments.front());
  // The column counts the colon after each name as well.
  size_t column = segments.front().size() + 1;
  for (size_t i = 1; i + 1 < segments.size(); ++i) {
    column += segments[i].size() + 1;
    if (column < kFoldWidth - 1) {
      folded += ':';
    } else {
      folded += "\r\n    :";
      // A new line starts with four spaces and the colon, hence 5. Breaks come only at colons, so
      // a name is never split.
      column = segments[i].size() + 5;
    }
    folded += segments[i];
  }
  const std::string_view last = segments.back();
  folded += column + last.size() < kFoldWidth ? ":" : "\r\n    :";
  folded += last;
  return folded;
}

std::string FoldSignatureValue(std::string_view text) {
  if (text.size() < kFoldWidth + 1) return std::string(text);
  std::string folded(text.substr(0, kFoldWidth));
  std::string_view rest = text.substr(kFoldWidth);
  // A rest of exactly 72 characters is left for the last line, so no empty line can follow. A text
  // of 200 characters gives pieces of 76, 72 and 52.
  while (rest.size() > kSignatureLine) {
    folded += kContinuation;
    folded += rest.substr(0, kSignatureLine);
    rest.remove_prefix(kSignatureLine);
  }
  folded += kContinuation;
  folded += rest;
  return folded;
}
