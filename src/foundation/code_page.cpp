#include "foundation/code_page.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "foundation/text.h"

namespace {

constexpr UINT kEucJp = 51932;
constexpr UINT kEucKr = 51949;
constexpr UINT kGb18030 = 54936;

struct Charset {
  std::string_view name;
  UINT codePage;
};

constexpr Charset kCharsets[] = {
    {"DIN_66003", 20106},   {"NS_4551-1", 20108},      {"SEN_850200_B", 20107},
    {"_autodetect", 50932}, {"_autodetect_kr", 50949}, {"big5", 950},
    {"csISO2022JP", 50221}, {"euc-kr", kEucKr},        {"gb2312", 936},
    {"gbk", 936},           {"euc_cn", 936},           {"hz-gb-2312", 52936},
    {"ibm852", 852},        {"ibm866", 866},           {"irv", 20105},
    {"iso-2022-jp", 50220}, {"iso-2022-kr", 50225},    {"iso-8859-1", 28591},
    {"iso-8859-2", 28592},  {"iso-8859-3", 28593},     {"iso-8859-4", 28594},
    {"iso-8859-5", 28595},  {"iso-8859-6", 28596},     {"iso-8859-7", 28597},
    {"iso-8859-8", 28598},  {"iso-8859-9", 28599},     {"iso-8859-15", 28605},
    {"koi8-r", 20866},      {"ks_c_5601", 949},        {"ks_c_5601-1987", 949},
    {"shift-jis", 932},     {"unicode", 1200},         {"unicodeFEFF", 1201},
    {"utf-7", CP_UTF7},     {"utf-8", CP_UTF8},        {"windows-1250", 1250},
    {"windows-1251", 1251}, {"windows-1252", 1252},    {"windows-1253", 1253},
    {"windows-1254", 1254}, {"windows-1255", 1255},    {"windows-1256", 1256},
    {"windows-1257", 1257}, {"windows-1258", 1258},    {"windows-874", 874},
    {"GB18030", kGb18030},  {"x-euc", kEucJp},
};

// Calls `convert(input, inputSize, output, outputSize)` once to measure and once to fill the result.
template <typename Result, typename View, typename Converter>
Result Convert(View text, Converter convert) {
  text = UpToNul(text);
  if (text.empty() || !std::in_range<int>(text.size())) return {};

  const int inputSize = static_cast<int>(text.size());
  const int outputSize = convert(text.data(), inputSize, nullptr, 0);
  if (outputSize <= 0) return {};

  Result result(outputSize, 0);
  result.resize(convert(text.data(), inputSize, result.data(), outputSize));
  result.resize(UpToNul(result).size());  // UTF-7 can spell a NUL without containing one.
  return result;
}

// A sequence that is cut short ends before the first byte that does not continue it (RFC 3629, section 3).
size_t Utf8CharacterLength(std::string_view text) {
  const size_t announced = std::countl_one(static_cast<BYTE>(text[0]));
  if (announced > 4) return 1;
  size_t length = 1;
  while (length < std::min(announced, text.size()) && (text[length] & 0xC0) == 0x80) {
    ++length;
  }
  return length;
}

// For a text of at least two bytes whose first is not ASCII. The result may reach beyond the text.
size_t NonAsciiCharacterLength(std::string_view text, UINT codePage) {
  const BYTE lead = text[0];
  switch (codePage) {
    case CP_UTF8: return Utf8CharacterLength(text);
    case kEucJp: return lead == 0x8F ? 3 : 2;
    case kEucKr: return 2;
    case kGb18030:
      if (lead == 0x80 || lead == 0xFF) return 1;
      return text[1] >= '0' && text[1] <= '9' ? 4 : 2;
    default: return IsDBCSLeadByteEx(codePage, lead) ? 2 : 1;
  }
}

}  // namespace

std::wstring MultiByteToWString(std::string_view text, UINT codePage) {
  return Convert<std::wstring>(text, [codePage](const char* input, int inputSize, wchar_t* output, int outputSize) {
    return MultiByteToWideChar(codePage, 0, input, inputSize, output, outputSize);
  });
}

std::string WStringToMultiByte(std::wstring_view text, UINT codePage) {
  return Convert<std::string>(text, [codePage](const wchar_t* input, int inputSize, char* output, int outputSize) {
    return WideCharToMultiByte(codePage, 0, input, inputSize, output, outputSize, nullptr, nullptr);
  });
}

std::string BstrToCodePage(BSTR text, UINT codePage) { return WStringToMultiByte(BstrView(text), codePage); }

Bstr CodePageToBstr(std::string_view text, UINT codePage) {
  return Bstr(MultiByteToWString(text, codePage == CP_ACP ? CP_THREAD_ACP : codePage));
}

UINT CharsetToCodePage(std::string_view charset) {
  for (const auto& [name, codePage] : kCharsets) {
    if (EqualsNoCase(name, charset)) return codePage;
  }
  return CP_ACP;
}

size_t CharacterLength(std::string_view text, UINT codePage) {
  if (text.size() < 2) return text.size();
  if (static_cast<BYTE>(text[0]) < 0x80) return 1;
  // The ANSI code page may itself be UTF-8.
  return std::min(NonAsciiCharacterLength(text, codePage == CP_ACP ? GetACP() : codePage), text.size());
}

std::string_view CutAtCharacter(std::string_view text, size_t maxBytes, UINT codePage) {
  if (text.size() <= maxBytes) return text;
  // Trail bytes of the double-byte code pages look like lead bytes, so boundaries can only be found from the start.
  size_t end = 0;
  for (size_t next = 0; next <= maxBytes; next += CharacterLength(text.substr(next), codePage)) {
    end = next;
  }
  return text.substr(0, end);
}
