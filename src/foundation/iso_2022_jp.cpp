/*
 * Converts ISO-2022-JP and EUC-JP to and from UTF-16 by rewriting the bytes into the form that the
 * system's EUC-JP table reads and writes. In that form a JIS X 0208 character has the high bit on
 * both bytes, a JIS X 0212 character only on the first, and half-width katakana follow 0x8E. The
 * ISO-2022-JP reader follows the escape sequences and gathers such bytes in a WideOutput, while
 * the writer turns the table's output back into seven-bit runs. The EUC-JP pair differs from the
 * system's form only in JIS X 0212, which it marks with 0x8F.
 */
#include "foundation/iso_2022_jp.h"

#include <utility>

namespace {

constexpr char kEscape = 0x1B;
constexpr char kShiftOut = 0x0E;
constexpr char kShiftIn = 0x0F;
constexpr std::string_view kToAscii = "\x1B(B";
constexpr std::string_view kToJisX0208 = "\x1B$B";
constexpr wchar_t kReplacement = 0xFFFD;

// The first two sets use one byte for a character, the other two use two.
enum class CharacterSet { Ascii, Katakana, JisX0208, JisX0212 };

// Both directions through the system's table, which keeps no state between calls.
std::wstring SystemToWide(std::string_view bytes) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  const int length = MultiByteToWideChar(kSystemEucJpCodePage, 0, bytes.data(), size, nullptr, 0);
  // When the table gives nothing, every byte becomes a replacement character, so that the loss
  // stays visible.
  if (length <= 0) return std::wstring(bytes.size(), kReplacement);
  std::wstring wide(length, L'\0');
  wide.resize(MultiByteToWideChar(kSystemEucJpCodePage, 0, bytes.data(), size, wide.data(), length));
  return wide;
}

std::string SystemFromWide(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = WideCharToMultiByte(kSystemEucJpCodePage, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string(text.size(), '?');
  std::string bytes(length, '\0');
  bytes.resize(WideCharToMultiByte(kSystemEucJpCodePage, 0, text.data(), size, bytes.data(), length, nullptr, nullptr));
  return bytes;
}

// Bytes in the system's form wait here until a character that has no such form, or the end, converts them at once.
class WideOutput {
 public:
  void Add(char byte) { pending_ += byte; }
  // Both bytes are added together, so a flush never splits a character.
  void Add(char lead, char trail) {
    pending_ += lead;
    pending_ += trail;
  }
  // The waiting bytes are converted first; otherwise this character would overtake them.
  void AddWide(wchar_t c) {
    Flush();
    text_ += c;
  }
  std::wstring Take() {
    Flush();
    return std::move(text_);
  }

 private:
  void Flush() {
    text_ += SystemToWide(pending_);
    pending_.clear();
  }
  std::string pending_;
  std::wstring text_;
};

// The range of bytes that a selected set gives a meaning to. Spaces and control characters lie
// outside it and mean the same in every set.
bool IsGraphic(BYTE b) { return b >= 0x21 && b <= 0x7E; }

// The length of an escape sequence that selects a set, and the set; 0 for any other text after ESC.
size_t ReadEscape(std::string_view rest, CharacterSet& set) {
  // No sequence begins with another one, so their order does not matter. `set` changes only on a
  // match.
  constexpr std::pair<std::string_view, CharacterSet> kSequences[] = {
      {"\x1B(B", CharacterSet::Ascii},          {"\x1B(J", CharacterSet::Ascii},
      {"\x1B(H", CharacterSet::Ascii},          {"\x1B(I", CharacterSet::Katakana},
      {"\x1B$@", CharacterSet::JisX0208},       {"\x1B$B", CharacterSet::JisX0208},
      {"\x1B&@\x1B$B", CharacterSet::JisX0208}, {"\x1B$(B", CharacterSet::JisX0208},
      {"\x1B$(D", CharacterSet::JisX0212},
  };
  for (const auto& [sequence, selected] : kSequences) {
    if (rest.starts_with(sequence)) {
      set = selected;
      return sequence.size();
    }
  }
  return 0;
}

// U+FF61 to U+FF9F in their full-width forms; the voiced marks combine with the letter before them.
constexpr wchar_t kFullWidthKatakana[] = {
    0x3002, 0x300C, 0x300D, 0x3001, 0x30FB, 0x30F2, 0x30A1, 0x30A3, 0x30A5, 0x30A7, 0x30A9, 0x30E3, 0x30E5,
    0x30E7, 0x30C3, 0x30FC, 0x30A2, 0x30A4, 0x30A6, 0x30A8, 0x30AA, 0x30AB, 0x30AD, 0x30AF, 0x30B1, 0x30B3,
    0x30B5, 0x30B7, 0x30B9, 0x30BB, 0x30BD, 0x30BF, 0x30C1, 0x30C4, 0x30C6, 0x30C8, 0x30CA, 0x30CB, 0x30CC,
    0x30CD, 0x30CE, 0x30CF, 0x30D2, 0x30D5, 0x30D8, 0x30DB, 0x30DE, 0x30DF, 0x30E0, 0x30E1, 0x30E2, 0x30E4,
    0x30E6, 0x30E8, 0x30E9, 0x30EA, 0x30EB, 0x30EC, 0x30ED, 0x30EF, 0x30F3, 0x309B, 0x309C,
};

// ISO-2022-JP as written here has no half-width katakana, which would otherwise all end as '?'. A
// voiced mark changes the letter already written: 0xFF76 0xFF9E becomes 0x30AB and then 0x30AC.
// The letter may have been full-width in the input too.
std::wstring WithFullWidthKatakana(std::wstring_view text) {
  std::wstring result;
  result.reserve(text.size());
  for (const wchar_t c : text) {
    if (c < 0xFF61 || c > 0xFF9F) {
      result += c;
      continue;
    }
    const wchar_t full = kFullWidthKatakana[c - 0xFF61];
    wchar_t* const last = result.empty() ? nullptr : &result.back();
    // Ka to chi are odd, tsu to to even (small tsu lies between), ha to ho every third.
    const bool haRow = last && *last >= 0x30CF && *last <= 0x30DB && (*last - 0x30CF) % 3 == 0;
    const bool canVoice = last
                          && ((*last >= 0x30AB && *last <= 0x30C1 && *last % 2 == 1)
                              || (*last >= 0x30C4 && *last <= 0x30C8 && *last % 2 == 0) || haRow);
    // The voiced form of 0x30A6 does not follow it directly as the others do. A mark that fits no
    // letter is written as a character of its own.
    if (full == 0x309B && last && *last == 0x30A6) {
      *last = 0x30F4;
    } else if (full == 0x309B && canVoice) {
      *last += 1;
    } else if (full == 0x309C && haRow) {
      *last += 2;
    } else {
      result += full;
    }
  }
  return result;
}

}  // namespace

// The selected set lasts until the next escape or shift; a line break does not reset it.
std::wstring Iso2022JpToWide(std::string_view bytes) {
  WideOutput output;
  CharacterSet set = CharacterSet::Ascii;
  CharacterSet beforeShiftOut = CharacterSet::Ascii;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const BYTE b = bytes[i];
    if (b == kEscape) {
      if (const size_t length = ReadEscape(bytes.substr(i), set)) {
        // The loop's own increment steps over the last byte.
        i += length - 1;
        continue;
      }
      // Only the ESC is replaced; what follows is read as text in the current set.
      output.AddWide(kReplacement);
      continue;
    }
    if (b == kShiftOut) {
      // A repeated shift-out must not overwrite the set to return to. A shift-in without any
      // shift-out selects ASCII.
      if (set != CharacterSet::Katakana) beforeShiftOut = set;
      set = CharacterSet::Katakana;
      continue;
    }
    if (b == kShiftIn) {
      set = beforeShiftOut;
      continue;
    }
    if (b >= 0x80) {
      output.AddWide(kReplacement);
    } else if (!IsGraphic(b) || set == CharacterSet::Ascii) {
      output.Add(static_cast<char>(b));
    } else if (set == CharacterSet::Katakana) {
      // Katakana end at 0x5F. 0x31 becomes 0x8E 0xB1, which is U+FF71.
      if (b <= 0x5F) {
        output.Add('\x8E', static_cast<char>(b | 0x80));
      } else {
        output.AddWide(kReplacement);
      }
    } else if (i + 1 < bytes.size() && IsGraphic(static_cast<BYTE>(bytes[i + 1]))) {
      const char lead = static_cast<char>(b | 0x80);
      const char trail = bytes[++i];
      // 0x30 0x21 becomes 0xB0 0xA1 in JIS X 0208, but 0xB0 0x21 in JIS X 0212.
      output.Add(lead, set == CharacterSet::JisX0208 ? static_cast<char>(trail | 0x80) : trail);
    } else {
      // The next byte is not consumed, so a line break or an escape there still takes effect.
      output.AddWide(kReplacement);  // Half a character.
    }
  }
  return output.Take();
}

std::string WideToIso2022Jp(std::wstring_view text) {
  const std::string euc = SystemFromWide(WithFullWidthKatakana(text));
  std::string result;
  result.reserve(euc.size() + 8);
  bool ascii = true;
  // Writes an escape only where the set changes: 0x41 0xA4 0xA2 0x42 becomes "A", ESC $ B, 0x24
  // 0x22, ESC ( B, "B".
  const auto select = [&](bool toAscii) {
    if (ascii == toAscii) return;
    result += toAscii ? kToAscii : kToJisX0208;
    ascii = toAscii;
  };
  for (size_t i = 0; i < euc.size(); ++i) {
    const BYTE lead = euc[i];
    if (lead < 0x80) {
      // Line breaks come this way too, so every line ends in ASCII.
      select(true);
      result += static_cast<char>(lead);
      continue;
    }
    const BYTE trail = i + 1 < euc.size() ? static_cast<BYTE>(euc[i + 1]) : 0;
    // The second byte is skipped even when the pair is refused, so one character gives one '?'.
    ++i;
    if (lead >= 0xA1 && lead <= 0xFE && trail >= 0xA1 && trail <= 0xFE) {
      select(false);
      result += static_cast<char>(lead & 0x7F);
      result += static_cast<char>(trail & 0x7F);
    } else {
      // JIS X 0212 or anything else outside the set that ISO-2022-JP allows.
      select(true);
      result += '?';
    }
  }
  // The text must end in ASCII; this adds nothing if it already does.
  select(true);
  return result;
}

// Turns 0x8F 0xB0 0xA1 into the system's 0xB0 0x21. An incomplete triple goes to the table as it
// stands.
std::wstring EucJpToWide(std::string_view bytes) {
  std::string system;
  system.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (static_cast<BYTE>(bytes[i]) == 0x8F && i + 2 < bytes.size() && static_cast<BYTE>(bytes[i + 1]) >= 0xA1
        && static_cast<BYTE>(bytes[i + 2]) >= 0xA1) {
      system += bytes[i + 1];
      system += static_cast<char>(bytes[i + 2] & 0x7F);
      i += 2;
    } else {
      system += bytes[i];
    }
  }
  return SystemToWide(system);
}

std::string WideToEucJp(std::wstring_view text) {
  const std::string system = SystemFromWide(text);
  std::string result;
  result.reserve(system.size());
  for (size_t i = 0; i < system.size(); ++i) {
    const BYTE lead = system[i];
    // A seven-bit second byte marks JIS X 0212: 0xB0 0x21 becomes 0x8F 0xB0 0xA1.
    if (lead >= 0xA1 && i + 1 < system.size() && static_cast<BYTE>(system[i + 1]) < 0x80) {
      result += '\x8F';
      result += static_cast<char>(lead);
      result += static_cast<char>(system[++i] | 0x80);
    } else if (lead >= 0x80 && i + 1 < system.size()) {
      // The pair is copied whole. Byte by byte, the 0xA2 of 0xA4 0xA2 0x41 would be taken for the
      // lead of a JIS X 0212 character.
      result += static_cast<char>(lead);
      result += system[++i];
    } else {
      result += static_cast<char>(lead);
    }
  }
  return result;
}
