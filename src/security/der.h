// The few pieces of DER (ITU-T X.690) that the component writes itself: keys, and the CMS records that the platform
// cannot make. Each function returns one whole element, so that records are written inside out as nested calls.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace DerTag {
inline constexpr uint8_t Integer = 0x02;
inline constexpr uint8_t BitString = 0x03;
inline constexpr uint8_t OctetString = 0x04;
inline constexpr uint8_t Null = 0x05;
inline constexpr uint8_t ObjectIdentifier = 0x06;
inline constexpr uint8_t UtcTime = 0x17;
inline constexpr uint8_t GeneralizedTime = 0x18;
inline constexpr uint8_t Sequence = 0x30;
inline constexpr uint8_t Set = 0x31;
// [n] IMPLICIT of a primitive type, and [n] of a constructed one (EXPLICIT, or IMPLICIT SET OF).
constexpr uint8_t ContextPrimitive(int n) { return static_cast<uint8_t>(0x80 | n); }
constexpr uint8_t ContextConstructed(int n) { return static_cast<uint8_t>(0xA0 | n); }
}  // namespace DerTag

// The tag and the length of an element (2 to 6 bytes): short form below 128, else the long form without leading zeros.
std::string WriteDerHeader(uint8_t tag, size_t contentLength);

std::string DerElement(uint8_t tag, std::string_view content);
// The pieces one after the other, as the content of one element.
std::string DerConstructed(uint8_t tag, std::initializer_list<std::string_view> pieces);
std::string DerSequence(std::initializer_list<std::string_view> pieces);
// A SET OF: DER wants its elements in the order of their encodings.
std::string DerSetOf(std::initializer_list<std::string_view> elements);

// An unsigned number, most significant byte first; a 0x00 goes in front when the top bit is set.
std::string DerUnsignedInteger(std::string_view bigEndian);
std::string DerSmallInteger(unsigned value);
std::string DerNull();
std::string DerOctetString(std::string_view bytes);
// Dotted text as "1.2.840.113549.1.1.1". Throws std::invalid_argument for text that is not an identifier.
std::string DerObjectIdentifier(std::string_view dotted);
// An AlgorithmIdentifier. Empty parameters are left out.
std::string DerAlgorithm(std::string_view dotted, std::string_view parameters = {});
