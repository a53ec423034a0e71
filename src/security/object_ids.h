// The object identifiers that the security layer writes or chooses between.
#pragma once

namespace Oid {
inline constexpr char RsaEncryption[] = "1.2.840.113549.1.1.1";
inline constexpr char RsaesOaep[] = "1.2.840.113549.1.1.7";
inline constexpr char Mgf1[] = "1.2.840.113549.1.1.8";
inline constexpr char PSpecified[] = "1.2.840.113549.1.1.9";
inline constexpr char RsassaPss[] = "1.2.840.113549.1.1.10";

inline constexpr char Sha1[] = "1.3.14.3.2.26";
inline constexpr char Sha256[] = "2.16.840.1.101.3.4.2.1";
inline constexpr char Sha384[] = "2.16.840.1.101.3.4.2.2";
inline constexpr char Sha512[] = "2.16.840.1.101.3.4.2.3";
inline constexpr char Md5[] = "1.2.840.113549.2.5";

inline constexpr char Rc2Cbc[] = "1.2.840.113549.3.2";
inline constexpr char Rc4[] = "1.2.840.113549.3.4";
inline constexpr char DesCbc[] = "1.3.14.3.2.7";
inline constexpr char DesEde3Cbc[] = "1.2.840.113549.3.7";
inline constexpr char Aes128Cbc[] = "2.16.840.1.101.3.4.1.2";
inline constexpr char Aes192Cbc[] = "2.16.840.1.101.3.4.1.22";
inline constexpr char Aes256Cbc[] = "2.16.840.1.101.3.4.1.42";

// RFC 5652, sections 4, 5 and 6, and 11.
inline constexpr char Data[] = "1.2.840.113549.1.7.1";
inline constexpr char SignedData[] = "1.2.840.113549.1.7.2";
inline constexpr char EnvelopedData[] = "1.2.840.113549.1.7.3";
inline constexpr char ContentType[] = "1.2.840.113549.1.9.3";
inline constexpr char MessageDigest[] = "1.2.840.113549.1.9.4";
inline constexpr char SigningTime[] = "1.2.840.113549.1.9.5";
}  // namespace Oid
