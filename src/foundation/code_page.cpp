#include "foundation/code_page.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/iso_2022_jp.h"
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

// The names and aliases of the IANA charset registry for the same code pages, with a few that mail programs write
// though the registry does not list them (utf8, cp1252, sjis). Names are compared whole and in any case.
constexpr Charset kAliases[] = {
    {"us-ascii", kCodePageAscii},
    {"ascii", kCodePageAscii},
    {"us", kCodePageAscii},
    {"ansi_x3.4-1968", kCodePageAscii},
    {"ansi_x3.4-1986", kCodePageAscii},
    {"iso-ir-6", kCodePageAscii},
    {"iso_646.irv:1991", kCodePageAscii},
    {"iso646-us", kCodePageAscii},
    {"ibm367", kCodePageAscii},
    {"cp367", kCodePageAscii},
    {"csascii", kCodePageAscii},
    {"utf8", CP_UTF8},
    {"csutf8", CP_UTF8},
    {"csutf7", CP_UTF7},
    {"utf-16le", kCodePageUtf16Le},
    {"csutf16le", kCodePageUtf16Le},
    {"utf-16be", kCodePageUtf16Be},
    {"csutf16be", kCodePageUtf16Be},
    // Without a byte order mark, UTF-16 is big-endian (RFC 2781, section 4.3).
    {"utf-16", kCodePageUtf16Be},
    {"csutf16", kCodePageUtf16Be},
    {"iso_8859-1:1987", 28591},
    {"iso_8859-1", 28591},
    {"iso-ir-100", 28591},
    {"latin1", 28591},
    {"l1", 28591},
    {"ibm819", 28591},
    {"cp819", 28591},
    {"csisolatin1", 28591},
    {"iso_8859-2:1987", 28592},
    {"iso_8859-2", 28592},
    {"iso-ir-101", 28592},
    {"latin2", 28592},
    {"l2", 28592},
    {"csisolatin2", 28592},
    {"iso_8859-3:1988", 28593},
    {"iso_8859-3", 28593},
    {"iso-ir-109", 28593},
    {"latin3", 28593},
    {"l3", 28593},
    {"csisolatin3", 28593},
    {"iso_8859-4:1988", 28594},
    {"iso_8859-4", 28594},
    {"iso-ir-110", 28594},
    {"latin4", 28594},
    {"l4", 28594},
    {"csisolatin4", 28594},
    {"iso_8859-5:1988", 28595},
    {"iso_8859-5", 28595},
    {"iso-ir-144", 28595},
    {"cyrillic", 28595},
    {"csisolatincyrillic", 28595},
    {"iso_8859-6:1987", 28596},
    {"iso_8859-6", 28596},
    {"iso-ir-127", 28596},
    {"ecma-114", 28596},
    {"asmo-708", 28596},
    {"arabic", 28596},
    {"csisolatinarabic", 28596},
    {"iso_8859-7:1987", 28597},
    {"iso_8859-7", 28597},
    {"iso-ir-126", 28597},
    {"elot_928", 28597},
    {"ecma-118", 28597},
    {"greek", 28597},
    {"greek8", 28597},
    {"csisolatingreek", 28597},
    {"iso_8859-8:1988", 28598},
    {"iso_8859-8", 28598},
    {"iso-ir-138", 28598},
    {"hebrew", 28598},
    {"csisolatinhebrew", 28598},
    {"iso-8859-8-i", 28598},
    {"iso_8859-9:1989", 28599},
    {"iso_8859-9", 28599},
    {"iso-ir-148", 28599},
    {"latin5", 28599},
    {"l5", 28599},
    {"csisolatin5", 28599},
    {"iso-8859-13", 28603},
    {"csiso885913", 28603},
    {"iso_8859-15", 28605},
    {"latin-9", 28605},
    {"csiso885915", 28605},
    {"shift_jis", 932},
    {"ms_kanji", 932},
    {"csshiftjis", 932},
    {"windows-31j", 932},
    {"cswindows31j", 932},
    {"sjis", 932},
    {"x-sjis", 932},
    {"cp932", 932},
    {"euc-jp", kEucJp},
    {"extended_unix_code_packed_format_for_japanese", kEucJp},
    {"cseucpkdfmtjapanese", kEucJp},
    {"x-euc-jp", kEucJp},
    {"cseuckr", kEucKr},
    {"iso-ir-149", 949},
    {"ks_c_5601-1989", 949},
    {"ksc_5601", 949},
    {"korean", 949},
    {"csksc56011987", 949},
    {"cp949", 949},
    {"csiso2022kr", 50225},
    {"csgb2312", 936},
    {"cp936", 936},
    {"ms936", 936},
    {"windows-936", 936},
    {"csgbk", 936},
    {"csgb18030", kGb18030},
    {"csbig5", 950},
    {"cp950", 950},
    {"cskoi8r", 20866},
    {"koi8-u", 21866},
    {"cp852", 852},
    {"852", 852},
    {"cspcp852", 852},
    {"cp866", 866},
    {"866", 866},
    {"csibm866", 866},
    {"tis-620", 874},
    {"cstis620", 874},
    {"cswindows874", 874},
    {"cp1250", 1250},
    {"cswindows1250", 1250},
    {"cp1251", 1251},
    {"cswindows1251", 1251},
    {"cp1252", 1252},
    {"cswindows1252", 1252},
    {"cp1253", 1253},
    {"cswindows1253", 1253},
    {"cp1254", 1254},
    {"cswindows1254", 1254},
    {"cp1255", 1255},
    {"cswindows1255", 1255},
    {"cp1256", 1256},
    {"cswindows1256", 1256},
    {"cp1257", 1257},
    {"cswindows1257", 1257},
    {"cp1258", 1258},
    {"cswindows1258", 1258},
};

// Calls `convert(input, inputSize, output, outputSize)` once to measure and once to fill the result.
template <typename Result, typename View, typename Converter>
Result SystemConvert(View text, Converter convert) {
  if (text.empty() || !std::in_range<int>(text.size())) return {};

  const int inputSize = static_cast<int>(text.size());
  const int outputSize = convert(text.data(), inputSize, nullptr, 0);
  if (outputSize <= 0) return {};

  Result result(outputSize, 0);
  result.resize(convert(text.data(), inputSize, result.data(), outputSize));
  return result;
}

std::wstring SystemToWide(std::string_view text, UINT codePage) {
  return SystemConvert<std::wstring>(text,
                                     [codePage](const char* input, int inputSize, wchar_t* output, int outputSize) {
                                       return MultiByteToWideChar(codePage, 0, input, inputSize, output, outputSize);
                                     });
}

std::string SystemFromWide(std::wstring_view text, UINT codePage) {
  return SystemConvert<std::string>(
      text, [codePage](const wchar_t* input, int inputSize, char* output, int outputSize) {
        return WideCharToMultiByte(codePage, 0, input, inputSize, output, outputSize, nullptr, nullptr);
      });
}

bool SystemConvertsBothWays(UINT codePage) {
  wchar_t wide[4];
  char narrow[8];
  return MultiByteToWideChar(codePage, 0, "a", 1, wide, 4) == 1
         && WideCharToMultiByte(codePage, 0, L"a", 1, narrow, 8, nullptr, nullptr) >= 1;
}

// The code pages that are converted here rather than by the system, or by another of the system's code pages.
enum class Codec { System, Utf16Le, Utf16Be, Iso2022Jp, EucJp, Ascii };

struct Route {
  Codec codec;
  UINT systemCodePage;
};

Route RouteOf(UINT codePage) {
  switch (codePage) {
    case kCodePageUtf16Le: return {Codec::Utf16Le, 0};
    case kCodePageUtf16Be: return {Codec::Utf16Be, 0};
    case kCodePageIso2022Jp:
    case kCodePageIso2022JpKana:
    case kCodePageIso2022JpShift: return {Codec::Iso2022Jp, kSystemEucJpCodePage};
    case kEucJp: return {Codec::EucJp, kSystemEucJpCodePage};
    case kCodePageAscii: return {Codec::Ascii, 0};
    // EUC-KR is the part of the Unified Hangul Code that KS X 1001 defines.
    case kEucKr: return {Codec::System, SystemConvertsBothWays(kEucKr) ? kEucKr : 949};
    default: return {Codec::System, codePage};
  }
}

// Any byte order mark is read, and the text is taken up to its first NUL unit.
std::wstring Utf16ToWide(std::string_view bytes, bool bigEndian) {
  std::wstring wide;
  wide.reserve(bytes.size() / 2 + 1);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const BYTE first = bytes[i];
    const BYTE second = bytes[i + 1];
    const wchar_t unit = static_cast<wchar_t>(bigEndian ? first << 8 | second : second << 8 | first);
    if (i == 0 && unit == 0xFFFE) {
      bigEndian = !bigEndian;
      continue;
    }
    if (i == 0 && unit == 0xFEFF) continue;
    if (unit == 0) return wide;
    wide += unit;
  }
  if (bytes.size() % 2 != 0) wide += wchar_t{0xFFFD};
  return wide;
}

std::string WideToUtf16(std::wstring_view text, bool bigEndian) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (const wchar_t unit : text) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += bigEndian ? high : low;
    bytes += bigEndian ? low : high;
  }
  return bytes;
}

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Where the run of units below 0x80 that starts at `from` ends: at a wider unit, a NUL or the end of the text. Several
// units are looked at together.
size_t AsciiRunEnd(std::wstring_view text, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  const __m128i wide = _mm_set1_epi16(static_cast<short>(0xFF80));
  for (; i + 8 <= text.size(); i += 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i nul = _mm_cmpeq_epi16(units, _mm_setzero_si128());
    const __m128i narrow = _mm_cmpeq_epi16(_mm_and_si128(units, wide), _mm_setzero_si128());
    if (_mm_movemask_epi8(nul) != 0 || _mm_movemask_epi8(narrow) != 0xFFFF) break;
  }
#endif
  constexpr uint64_t kWide = 0xFF80FF80FF80FF80;
  constexpr uint64_t kOnes = 0x0001000100010001;
  constexpr uint64_t kHighs = 0x8000800080008000;
  for (; i + 4 <= text.size(); i += 4) {
    uint64_t units;
    std::memcpy(&units, text.data() + i, sizeof units);
    if ((units & kWide) != 0 || ((units - kOnes) & ~units & kHighs) != 0) break;
  }
  while (i < text.size() && text[i] != 0 && text[i] < 0x80)
    ++i;
  return i;
}

// Copies the units of an ASCII run as bytes, several at a time; returns where the copy ends.
char* NarrowAscii(std::wstring_view run, char* out) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= run.size(); i += 8, out += 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run.data() + i));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(units, units));
  }
#endif
  for (; i + 4 <= run.size(); i += 4, out += 4) {
    uint64_t units;
    std::memcpy(&units, run.data() + i, sizeof units);
    const auto four = static_cast<uint32_t>((units & 0xFF) | (units >> 8 & 0xFF00) | (units >> 16 & 0xFF0000)
                                            | (units >> 24 & 0xFF000000));
    std::memcpy(out, &four, sizeof four);
  }
  for (; i < run.size(); ++i)
    *out++ = static_cast<char>(run[i]);
  return out;
}

// UTF-8 as the system writes it from UTF-16, up to the first NUL, a surrogate without its partner becoming U+FFFD.
// Every message body passes through here on every send, and the system's conversion costs several times as much.
std::string WideToUtf8(std::wstring_view text) {
  const auto paired = [&text](size_t i) {
    return IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]);
  };
  // Most texts are ASCII throughout: one look, and one copy.
  if (const size_t end = AsciiRunEnd(text, 0); end == text.size() || text[end] == 0) {
    std::string bytes(end, '\0');
    NarrowAscii(text.substr(0, end), bytes.data());
    return bytes;
  }
  size_t length = 0;
  size_t i = 0;
  for (;;) {
    const size_t end = AsciiRunEnd(text, i);
    length += end - i;
    i = end;
    if (i == text.size() || text[i] == 0) break;
    if (text[i] < 0x800) {
      length += 2;
    } else if (paired(i)) {
      length += 4;
      ++i;
    } else {
      length += 3;
    }
    ++i;
  }
  std::string bytes(length, '\0');
  char* out = bytes.data();
  const auto put = [&out](uint32_t byte) { *out++ = static_cast<char>(byte); };
  for (i = 0; out != bytes.data() + length; ++i) {
    const size_t end = AsciiRunEnd(text, i);
    out = NarrowAscii(text.substr(i, end - i), out);
    i = end;
    if (out == bytes.data() + length) break;
    uint32_t code = text[i];
    if (code < 0x800) {
      put(0xC0 | code >> 6);
      put(0x80 | (code & 0x3F));
      continue;
    }
    if (paired(i)) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
      put(0xF0 | code >> 18);
      put(0x80 | (code >> 12 & 0x3F));
    } else {
      if (IsHighSurrogate(code) || IsLowSurrogate(code)) code = 0xFFFD;
      put(0xE0 | code >> 12);
    }
    put(0x80 | (code >> 6 & 0x3F));
    put(0x80 | (code & 0x3F));
  }
  return bytes;
}

bool IsUtf8(std::string_view text) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0) > 0;
}

// Text labelled US-ASCII often holds bytes above 127 all the same; they are kept, as UTF-8 when they are valid
// UTF-8 and as Windows-1252 otherwise, rather than lost or turned into other letters.
std::wstring AsciiToWide(std::string_view text) {
  const bool plain = std::ranges::all_of(text, [](char c) { return static_cast<BYTE>(c) < 0x80; });
  return SystemToWide(text, plain || IsUtf8(text) ? CP_UTF8 : 1252);
}

std::string WideToAscii(std::wstring_view text) {
  std::string bytes(text.size(), '?');
  std::ranges::transform(text, bytes.begin(), [](wchar_t c) { return c < 0x80 ? static_cast<char>(c) : '?'; });
  return bytes;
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
    case kCodePageUtf16Le:
    case kCodePageUtf16Be: return 2;
    case kGb18030:
      if (lead == 0x80 || lead == 0xFF) return 1;
      return text[1] >= '0' && text[1] <= '9' ? 4 : 2;
    default: return IsDBCSLeadByteEx(codePage, lead) ? 2 : 1;
  }
}

}  // namespace

std::wstring MultiByteToWString(std::string_view text, UINT codePage) {
  const Route route = RouteOf(codePage);
  // Every unit of UTF-16 text but the first may hold a zero byte.
  if (route.codec == Codec::Utf16Le || route.codec == Codec::Utf16Be) {
    return Utf16ToWide(text, route.codec == Codec::Utf16Be);
  }
  text = UpToNul(text);
  if (!std::in_range<int>(text.size())) return {};
  std::wstring wide;
  switch (route.codec) {
    case Codec::Iso2022Jp: wide = Iso2022JpToWide(text); break;
    case Codec::EucJp: wide = EucJpToWide(text); break;
    case Codec::Ascii: wide = AsciiToWide(text); break;
    default: wide = SystemToWide(text, route.systemCodePage); break;
  }
  wide.resize(UpToNul(wide).size());  // UTF-7 can spell a NUL without containing one.
  return wide;
}

std::string WStringToMultiByte(std::wstring_view text, UINT codePage) {
  const Route route = RouteOf(codePage);
  if (route.codec == Codec::System && route.systemCodePage == CP_UTF8) return WideToUtf8(text);
  text = UpToNul(text);
  if (!std::in_range<int>(text.size())) return {};
  switch (route.codec) {
    case Codec::Utf16Le: return WideToUtf16(text, false);
    case Codec::Utf16Be: return WideToUtf16(text, true);
    case Codec::Iso2022Jp: return WideToIso2022Jp(text);
    case Codec::EucJp: return WideToEucJp(text);
    case Codec::Ascii: return WideToAscii(text);
    default: {
      std::string narrow = SystemFromWide(text, route.systemCodePage);
      narrow.resize(UpToNul(narrow).size());
      return narrow;
    }
  }
}

bool CanConvertCodePage(UINT codePage) {
  const Route route = RouteOf(codePage);
  switch (route.codec) {
    case Codec::Utf16Le:
    case Codec::Utf16Be:
    case Codec::Ascii: return true;
    default: return SystemConvertsBothWays(route.systemCodePage);
  }
}

bool ConvertsWithoutLoss(std::wstring_view text, UINT codePage) {
  text = UpToNul(text);
  return CanConvertCodePage(codePage) && MultiByteToWString(WStringToMultiByte(text, codePage), codePage) == text;
}

std::string BstrToCodePage(BSTR text, UINT codePage) { return WStringToMultiByte(BstrView(text), codePage); }

Bstr CodePageToBstr(std::string_view text, UINT codePage) { return Bstr(MultiByteToWString(text, codePage)); }

UINT CharsetToCodePage(std::string_view charset) {
  for (const auto& table : {std::span<const Charset>(kCharsets), std::span<const Charset>(kAliases)}) {
    for (const auto& [name, codePage] : table) {
      if (EqualsNoCase(name, charset)) return codePage;
    }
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

UINT DescriptionCodePage(std::string_view text) { return IsUtf8(text) ? CP_UTF8 : CP_ACP; }
