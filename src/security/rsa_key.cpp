#include "security/rsa_key.h"

#include <algorithm>
#include <array>

#include "foundation/base64.h"
#include "foundation/text.h"
#include "idl/platform.h"
#include "security/der.h"
#include "security/object_ids.h"

namespace {

constexpr std::string_view kPemOpening = "-----BEGIN ";
constexpr std::string_view kPemDashes = "-----";

enum class KeyForm { Pkcs1Private, Pkcs1Public, Pkcs8, PublicKeyInfo };

// PEM labels, tried in this order over the length of each (RFC 7468, sections 10 to 13).
constexpr std::array<std::pair<std::string_view, KeyForm>, 4> kPemLabels{{
    {"PRIVATE KEY", KeyForm::Pkcs8},
    {"RSA PRIVATE KEY", KeyForm::Pkcs1Private},
    {"PUBLIC KEY", KeyForm::PublicKeyInfo},
    {"RSA PUBLIC KEY", KeyForm::Pkcs1Public},
}};

struct LengthRange {
  size_t low;
  size_t high;
  KeyForm form;
};

// What bare base64 of DER can only be told apart by: its length, for keys of 1024, 2048 and 4096 bits.
constexpr std::array<LengthRange, 12> kBareLengths{{
    {604, 611, KeyForm::Pkcs1Private},
    {1187, 1194, KeyForm::Pkcs1Private},
    {2344, 2351, KeyForm::Pkcs1Private},
    {139, 140, KeyForm::Pkcs1Public},
    {269, 270, KeyForm::Pkcs1Public},
    {525, 526, KeyForm::Pkcs1Public},
    {630, 637, KeyForm::Pkcs8},
    {1213, 1220, KeyForm::Pkcs8},
    {2370, 2377, KeyForm::Pkcs8},
    {161, 162, KeyForm::PublicKeyInfo},
    {293, 294, KeyForm::PublicKeyInfo},
    {549, 550, KeyForm::PublicKeyInfo},
}};

std::nullopt_t InvalidData() {
  ::SetLastError(ERROR_INVALID_DATA);
  return std::nullopt;
}

// A DER INTEGER is two's complement (X.690, section 8.3): a key part must be positive, and the zeros in front of it
// carry nothing, whatever the length of its content.
std::optional<std::string_view> KeyPart(std::string_view content) {
  if (content.empty() || static_cast<uint8_t>(content.front()) >= 0x80) return std::nullopt;
  while (content.size() > 1 && content.front() == '\0')
    content.remove_prefix(1);
  return content;
}

bool IsZero(std::string_view number) { return number.find_first_not_of('\0') == std::string_view::npos; }

// Takes `needed` INTEGERs, of which the first `skipped` are version numbers, each 0 (two primes, RFC 8017,
// appendix A.1.2).
std::optional<RsaKey> ParseIntegers(std::string_view der, size_t needed, size_t skipped, bool isPrivate) {
  if (der.empty() || static_cast<uint8_t>(der.front()) != DerTag::Sequence) return InvalidData();
  const auto integers = ReadDerIntegers(der, needed, false);
  if (!integers || integers->size() < needed) return InvalidData();
  RsaKey key;
  key.isPrivate = isPrivate;
  std::string* const parts[] = {&key.modulus, &key.publicExponent, &key.privateExponent, &key.prime1,
                                &key.prime2,  &key.exponent1,      &key.exponent2,       &key.coefficient};
  for (size_t i = 0; i < needed; ++i) {
    const auto part = KeyPart((*integers)[i]);
    if (!part) return InvalidData();
    if (i < skipped) {
      if (!IsZero(*part)) return InvalidData();
    } else {
      parts[i - skipped]->assign(*part);
    }
  }
  if (!(isPrivate ? RsaPrivateKeyHolds(key) : RsaPublicKeyHolds(key))) return InvalidData();
  return key;
}

std::optional<RsaKey> Parse(KeyForm form, std::string_view der) {
  switch (form) {
    case KeyForm::Pkcs1Private: return ParseRsaPrivateKeyPkcs1(der);
    case KeyForm::Pkcs1Public: return ParseRsaPublicKeyPkcs1(der);
    case KeyForm::Pkcs8: return ParseRsaPrivateKeyPkcs8(der);
    case KeyForm::PublicKeyInfo: return ParseRsaPublicKeyInfo(der);
  }
  return InvalidData();
}

// Key texts are read strictly (RFC 7468, section 3): the base64 alphabet and white space alone, padding only at
// the end, and no group of one character. A damaged text fails here rather than decode to other numbers.
std::optional<std::string> DecodeKeyBase64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  size_t padding = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    const bool letter =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      ++padding;
    } else if (!letter || padding != 0) {
      return std::nullopt;
    }
    compact += c;
  }
  const bool whole = padding == 0 ? compact.size() % 4 != 1 : compact.size() % 4 == 0 && padding <= 2;
  if (compact.empty() || !whole) return std::nullopt;
  return Base64Decode(compact);
}

// The number least significant byte first, at exactly `size` bytes.
void AppendLittleEndian(std::string& out, std::string_view bigEndian, size_t size) {
  std::string part(bigEndian.rbegin(), bigEndian.rend());
  part.resize(size, '\0');
  out += part;
  std::fill(part.begin(), part.end(), '\0');
}

void Wipe(std::string& secret) {
  SecureZeroMemory(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

RsaKey::~RsaKey() { FreeRsaKey(*this); }

void FreeRsaKey(RsaKey& key) {
  for (std::string* part : {&key.modulus, &key.publicExponent, &key.privateExponent, &key.prime1, &key.prime2,
                            &key.exponent1, &key.exponent2, &key.coefficient}) {
    Wipe(*part);
  }
}

std::optional<RsaKey> LoadRsaKey(std::string_view text) {
  text = UpToNul(text);
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return InvalidData();
  text.remove_prefix(first);

  if (StartsWithNoCase(text, kPemOpening)) {
    const std::string_view afterOpening = text.substr(kPemOpening.size());
    const size_t labelEnd = afterOpening.find(kPemDashes);
    if (labelEnd == std::string_view::npos) return InvalidData();
    const std::string_view label = afterOpening.substr(0, labelEnd);
    std::string_view body = afterOpening.substr(labelEnd + kPemDashes.size());
    body = body.substr(0, body.find(kPemDashes));
    for (const auto& [name, form] : kPemLabels) {
      if (StartsWithNoCase(label, name)) {
        std::optional<std::string> der = DecodeKeyBase64(body);
        if (!der) return InvalidData();
        auto key = Parse(form, *der);
        Wipe(*der);
        return key;
      }
    }
    return InvalidData();
  }

  std::optional<std::string> decoded = DecodeKeyBase64(text);
  if (!decoded) return InvalidData();
  std::string& der = *decoded;
  std::optional<RsaKey> key;
  bool known = false;
  for (const LengthRange& range : kBareLengths) {
    if (der.size() >= range.low && der.size() <= range.high) {
      known = true;
      key = Parse(range.form, der);
      break;
    }
  }
  Wipe(der);
  if (!known) return InvalidData();
  return key;
}

std::optional<RsaKey> ParseRsaPrivateKeyPkcs1(std::string_view der) { return ParseIntegers(der, 9, 1, true); }
std::optional<RsaKey> ParseRsaPublicKeyPkcs1(std::string_view der) { return ParseIntegers(der, 2, 0, false); }
std::optional<RsaKey> ParseRsaPrivateKeyPkcs8(std::string_view der) { return ParseIntegers(der, 10, 2, true); }
std::optional<RsaKey> ParseRsaPublicKeyInfo(std::string_view der) { return ParseIntegers(der, 2, 0, false); }

std::optional<std::vector<std::string_view>> ReadDerIntegers(std::string_view der, size_t most, bool dropLeadingZero) {
  std::vector<std::string_view> integers;
  size_t position = 0;
  while (integers.size() < most && der.size() - position >= 3) {
    const uint8_t tag = static_cast<uint8_t>(der[position]);
    const uint8_t first = static_cast<uint8_t>(der[position + 1]);
    size_t headerLength = 2;
    size_t length = first;
    if (first >= 0x80) {
      const size_t lengthBytes = first & 0x7F;
      if (lengthBytes == 0 || lengthBytes > 4 || der.size() - position < 2 + lengthBytes) break;
      length = 0;
      for (size_t i = 0; i < lengthBytes; ++i)
        length = length << 8 | static_cast<uint8_t>(der[position + 2 + i]);
      headerLength += lengthBytes;
    }
    if (length > der.size() - position - headerLength) return std::nullopt;

    const size_t content = position + headerLength;
    switch (tag) {
      case DerTag::Integer: {
        std::string_view value = der.substr(content, length);
        if (dropLeadingZero && value.size() % 2 == 1 && value.front() == '\0') value.remove_prefix(1);
        integers.push_back(value);
        position = content + length;
        break;
      }
      case DerTag::Sequence:
      case DerTag::OctetString: position = content; break;
      case DerTag::BitString: position = length == 0 ? content : content + 1; break;
      default: position = content + length; break;
    }
  }
  return integers;
}

std::string BuildRsaPrivateKeyBlob(const RsaKey& key) {
  // The readers leave no zero in front of the modulus, so its length is the key's size. A modulus of an odd number
  // of bytes has primes of half that, rounded up.
  const size_t full = key.modulus.size();
  const size_t half = (full + 1) / 2;
  const size_t bitLength = full * 8;
  const uint32_t exponent = BigEndianToUInt32(key.publicExponent);

  std::string blob;
  blob.reserve(20 + full * 2 + half * 5);
  const BLOBHEADER header{PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RSA_KEYX};
  blob.append(reinterpret_cast<const char*>(&header), sizeof header);
  const RSAPUBKEY publicKey{0x32415352 /* "RSA2" */, static_cast<DWORD>(bitLength), exponent};
  blob.append(reinterpret_cast<const char*>(&publicKey), sizeof publicKey);
  AppendLittleEndian(blob, key.modulus, full);
  AppendLittleEndian(blob, key.prime1, half);
  AppendLittleEndian(blob, key.prime2, half);
  AppendLittleEndian(blob, key.exponent1, half);
  AppendLittleEndian(blob, key.exponent2, half);
  AppendLittleEndian(blob, key.coefficient, half);
  AppendLittleEndian(blob, key.privateExponent, full);
  return blob;
}

std::string BuildRsaPublicKeyDer(const RsaKey& key) {
  return DerSequence({DerUnsignedInteger(key.modulus), DerUnsignedInteger(key.publicExponent)});
}

std::string BuildRsaPublicKeyInfo(const RsaKey& key) {
  const std::string bits = '\0' + BuildRsaPublicKeyDer(key);
  return DerSequence({DerAlgorithm(Oid::RsaEncryption, DerNull()), DerElement(DerTag::BitString, bits)});
}

uint32_t BigEndianToUInt32(std::string_view bytes) {
  uint32_t value = 0;
  for (const char byte : bytes.substr(0, 4))
    value = value << 8 | static_cast<uint8_t>(byte);
  return value;
}
