#include "security/rsa_key.h"

#include <gtest/gtest.h>

#include "foundation/base64.h"
#include "foundation/text.h"
#include "security/keys.h"

namespace {

TEST(RsaKey, ReadsEveryFormOfTheSameKey) {
  const auto reference = LoadRsaKey(KeyFile("rsa2048.pem"));
  ASSERT_TRUE(reference);
  ASSERT_EQ(reference->modulus.size(), 256u);  // Its INTEGER has 257 bytes, the first a 0x00.
  ASSERT_EQ(ToHex(reference->publicExponent), "010001");

  std::string lowerCase = KeyFile("rsa2048.pem");
  ReplaceString(lowerCase, "RSA PRIVATE KEY", "rsa private key", Occurrences::All);
  const struct {
    std::string text;
    bool isPrivate;
  } cases[] = {
      {"\r\n\n \t" + lowerCase, true},        {KeyFile("rsa2048.pk8.pem"), true}, {KeyFile("rsa2048.pub.pem"), false},
      {KeyFile("rsa2048.rsapub.pem"), false}, {KeyFile("rsa2048.b64"), true},     {KeyFile("rsa2048.pk8.b64"), true},
      {KeyFile("rsa2048.pub.b64"), false},
  };
  for (const auto& c : cases) {
    const auto key = LoadRsaKey(c.text);
    ASSERT_TRUE(key) << c.text;
    EXPECT_EQ(key->isPrivate, c.isPrivate) << c.text;
    EXPECT_EQ(key->modulus, reference->modulus) << c.text;
    EXPECT_EQ(key->publicExponent, reference->publicExponent);
    if (c.isPrivate) {
      EXPECT_EQ(key->privateExponent, reference->privateExponent);
      EXPECT_EQ(key->coefficient, reference->coefficient);
      EXPECT_EQ(key->prime1.size(), 128u);
    } else {
      EXPECT_TRUE(key->privateExponent.empty());
    }
  }
  EXPECT_EQ(LoadRsaKey(KeyFile("rsa1024.b64"))->modulus.size(), 128u);
  EXPECT_EQ(LoadRsaKey(KeyFile("rsa3072.pem"))->modulus.size(), 384u);
}

TEST(RsaKey, RefusesWhatIsNoRsaKeyWithInvalidData) {
  const std::string pem = KeyFile("rsa2048.pem");
  const std::string cases[] = {
      "",
      " \r\n\t",
      KeyFile("rsa2048.encrypted.pem"),
      KeyFile("rsa3072.b64"),  // Bare DER is told apart by its length, and this one is none of the known.
      KeyFile("leaf.pem"),
      "-----BEGIN RSA PRIVATE KEY without closing dashes",
      pem.substr(0, pem.size() / 2),  // An INTEGER that claims more than there is.
      "-----BEGIN RSA PRIVATE KEY-----\nMAA=\n-----END RSA PRIVATE KEY-----\n",
  };
  for (const std::string& text : cases) {
    SetLastError(0);
    EXPECT_FALSE(LoadRsaKey(text)) << text;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA)) << text;
  }
}

TEST(RsaKey, WritesTheUsualPublicKeyInfo) {
  const auto key = LoadRsaKey(KeyFile("rsa2048.pem"));
  const std::string info = BuildRsaPublicKeyInfo(*key);
  EXPECT_EQ(info.size(), 294u);
  EXPECT_EQ(info, KeyFile("rsa2048.pub.der"));
  EXPECT_EQ(BuildRsaPublicKeyInfo(*LoadRsaKey(KeyFile("rsa2048.pub.b64"))), info);
}

TEST(RsaKey, BlobHasFixedPartsLeastSignificantByteFirst) {
  auto key = LoadRsaKey(KeyFile("rsa2048.pem"));
  const std::string blob = BuildRsaPrivateKeyBlob(*key);
  ASSERT_EQ(blob.size(), 20u + 9 * 128);
  EXPECT_EQ(ToHex(blob.substr(0, 20)),
            "0702000000a40000"
            "52534132"
            "00080000"
            "01000100");
  EXPECT_EQ(static_cast<uint8_t>(blob[20]), static_cast<uint8_t>(key->modulus.back()));

  // A private exponent one byte short still fills its place, with a zero at the high end.
  const std::string shortExponent = key->privateExponent.substr(1);
  key->privateExponent = shortExponent;
  const std::string padded = BuildRsaPrivateKeyBlob(*key);
  ASSERT_EQ(padded.size(), blob.size());
  EXPECT_EQ(padded.back(), '\0');
  EXPECT_EQ(static_cast<uint8_t>(padded[padded.size() - 256]), static_cast<uint8_t>(shortExponent.back()));
}

TEST(RsaKey, FlatWalkCollectsIntegersAndStopsAtAnOverrun) {
  // SEQUENCE { INTEGER 0, BIT STRING { INTEGER 0x00 0x80 }, OID, INTEGER 0x00 0x01 0x02 }
  const std::string der("\x30\x12\x02\x01\x00\x03\x05\x00\x02\x02\x00\x80\x06\x01\x2a\x02\x03\x00\x01\x02", 20);
  const auto integers = ReadDerIntegers(der, 10, true);
  ASSERT_TRUE(integers);
  ASSERT_EQ(integers->size(), 3u);
  EXPECT_EQ(ToHex((*integers)[0]), "");
  EXPECT_EQ(ToHex((*integers)[1]), "0080");  // Even lengths keep their zero.
  EXPECT_EQ(ToHex((*integers)[2]), "0102");
  EXPECT_EQ(ReadDerIntegers(der, 2, true)->size(), 2u);
  EXPECT_FALSE(ReadDerIntegers(std::string("\x02\x05\x01\x02", 4), 1, true));
}

}  // namespace
