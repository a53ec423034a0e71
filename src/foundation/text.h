// Trimming, comparing, searching and replacing in narrow text. Letter case is that of ASCII, whatever the host's
// locale. A function that returns a view returns a piece of its argument, valid for as long as the argument is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kWhitespace = " \t\r\n";
inline constexpr std::string_view kCrlf = "\r\n";

// The text without the characters of `set` at either end.
std::string_view Trimmed(std::string_view text, std::string_view set = kWhitespace);
std::string& TrimChars(std::string& text, std::string_view set = kWhitespace);

constexpr std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }
constexpr std::wstring_view UpToNul(std::wstring_view text) { return text.substr(0, text.find(L'\0')); }

constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);

bool EqualsNoCase(std::string_view left, std::string_view right);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);

bool IsAscii(std::string_view text);
// Whether the text holds a CR or an LF.
bool HasLineBreak(std::string_view text);
// Every line end CR LF: a lone CR and a lone LF alike.
std::string NormalizeCrlf(std::string_view text);
// Whether every CR stands before an LF and every LF after a CR.
bool HasOnlyCrlf(std::string_view text);
// The first CR with no LF after it or LF with no CR before it; with `orLeadingDot`, also the first full stop that
// begins a line, the text's start being one. npos when there is none.
size_t FindBareBreak(std::string_view text, bool orLeadingDot = false);
// The first place at or after `from` that holds `one` or `other`; npos when there is none. It reads eight bytes at a
// time, where the system's own search may read one: the texts of messages pass here whole.
size_t FindEither(std::string_view text, char one, char other, size_t from = 0);
// The same for one byte.
inline size_t FindByte(std::string_view text, char byte, size_t from = 0) { return FindEither(text, byte, byte, from); }
// The last place that holds `byte`; npos when there is none.
size_t FindLastByte(std::string_view text, char byte);

// The pieces between the separators, empty ones included: always one more than there are separators.
std::vector<std::string_view> Split(std::string_view text, char separator);

// The decimal number, with optional white space and sign, that the text begins with; 0 when there is none.
// A number beyond the range of int gives the nearest limit.
int LeadingInteger(std::string_view text);

enum class Occurrences { First, All };

// A replacement is never searched again, and an empty `find` changes nothing.
void ReplaceString(std::string& text, std::string_view find, std::string_view replacement, Occurrences occurrences);

// Two lowercase digits for each byte.
std::string ToHex(std::string_view bytes);

// Text that may stand as the content of an XML element.
std::string XmlEscape(std::string_view text);
