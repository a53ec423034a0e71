// Narrow text in a Windows code page: conversion to and from UTF-16, MIME charset names and character boundaries.
//
// A conversion ends at the first NUL of its input and replaces the characters that have no counterpart. A code page
// that the system does not support gives an empty text. Code page 0 is the system's ANSI code page.
#pragma once

#include <string>
#include <string_view>

#include "foundation/allocator.h"
#include "foundation/automation.h"

// Code pages that this layer converts itself, where the system has no conversion or a lossy one: UTF-16 in both byte
// orders, US-ASCII, ISO-2022-JP (every variant as 50220) and EUC-JP (51932), the last two through the system's 20932.
inline constexpr UINT kCodePageUtf16Le = 1200;
inline constexpr UINT kCodePageUtf16Be = 1201;
inline constexpr UINT kCodePageAscii = 20127;
inline constexpr UINT kCodePageIso2022Jp = 50220;
inline constexpr UINT kCodePageIso2022JpKana = 50221;
inline constexpr UINT kCodePageIso2022JpShift = 50222;

// A UTF-16 text is read whole (a byte order mark decides the order), up to its first NUL unit. Every other text ends
// at its first NUL byte. ISO-2022-JP text is written as a piece that starts and ends in ASCII, and returns to ASCII
// before each line break, so that a caller may join pieces and cut between them.
std::wstring MultiByteToWString(std::string_view text, UINT codePage);
std::string WStringToMultiByte(std::wstring_view text, UINT codePage);

// Whether text can be converted to and from that code page here. A code page for which this is false is never
// taken on: its text would come out empty.
bool CanConvertCodePage(UINT codePage);
// Whether the text survives a conversion to that code page and back unchanged.
bool ConvertsWithoutLoss(std::wstring_view text, UINT codePage);

// A NULL BSTR is an empty text.
std::string BstrToCodePage(BSTR text, UINT codePage);
// The result is never NULL. Code page 0 is the system's ANSI code page here too, whatever the thread's locale, so that
// a text set through one reads back the same.
Bstr CodePageToBstr(std::string_view text, UINT codePage);

// The same conversions under their other names.
inline std::wstring CodePageToWideAlloc(std::string_view text, UINT page) { return MultiByteToWString(text, page); }
inline std::wstring StringToWString(std::string_view text, UINT page) { return MultiByteToWString(text, page); }
inline std::string WideToCodePageAlloc(std::wstring_view text, UINT page) { return WStringToMultiByte(text, page); }
inline std::string BstrToString(BSTR text, UINT page) { return BstrToCodePage(text, page); }
inline void MultiByteToWideBuffer(std::string_view text, UINT page, Data::UnicodeAllocator& buffer) {
  buffer.Assign(MultiByteToWString(text, page));
}
inline void WideToMultiByteBuffer(std::wstring_view text, UINT page, Data::Allocator& buffer) {
  buffer.Assign(WStringToMultiByte(text, page));
}

// The code page in which to show a description, which gathers texts of the system, the caller and servers: UTF-8
// when the text is valid UTF-8, as ASCII is and as a server's text mostly is (RFC 6531, section 3.7.4.2), else the
// ANSI code page.
UINT DescriptionCodePage(std::string_view text);

// The code page of a MIME charset name or one of its registered aliases, compared whole and in any case; 0 for a name
// that is not known. The code page need not be one that CanConvertCodePage allows.
UINT CharsetToCodePage(std::string_view charset);

// The number of bytes in the first character of the text: 0 for an empty text, else from 1 to the size of the text.
// In the encodings that switch by escape sequences (ISO 2022, HZ, UTF-7) every byte counts as a character.
size_t CharacterLength(std::string_view text, UINT codePage);

// The longest prefix of at most `maxBytes` that does not end inside a character. It is empty when the first character
// does not fit, so a loop that cuts a text into pieces must allow four bytes or fall back on CharacterLength.
std::string_view CutAtCharacter(std::string_view text, size_t maxBytes, UINT codePage);
