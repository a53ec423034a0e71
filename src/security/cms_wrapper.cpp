#include "security/cms_wrapper.h"

#include <algorithm>
#include <array>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/digest.h"
#include "foundation/windows_version.h"
#include "security/certificate_key.h"
#include "security/der.h"
#include "security/digests.h"
#include "security/object_ids.h"
#include "security/rsa_key.h"
#include "security/rsa_oaep.h"

namespace {

struct ContentCipher {
  std::string_view oid;
  ALG_ID algorithm;
  DWORD keyLength;
  DWORD blockLength;  // 0 for a stream cipher, which has no IV.
  bool isAes;
};

constexpr std::array<ContentCipher, 7> kContentCiphers{{
    {Oid::Rc2Cbc, CALG_RC2, 16, 8, false},
    {Oid::Rc4, CALG_RC4, 16, 0, false},
    {Oid::DesCbc, CALG_DES, 8, 8, false},
    {Oid::DesEde3Cbc, CALG_3DES, 24, 8, false},
    {Oid::Aes128Cbc, CALG_AES_128, 16, 16, true},
    {Oid::Aes192Cbc, CALG_AES_192, 24, 16, true},
    {Oid::Aes256Cbc, CALG_AES_256, 32, 16, true},
}};

// RFC 8018, appendix B.2.3: the version number that stands for an effective key of 128 bits.
constexpr unsigned kRc2Version128 = 58;
constexpr DWORD kRc2EffectiveBits = 128;

bool IsVistaOrLater() { return IsWindowsVersionOrGreater(6, 0, 0); }

std::nullopt_t Fail(DWORD code) {
  ::SetLastError(code);
  return std::nullopt;
}

bool Succeeded(NTSTATUS status) {
  if (BCRYPT_SUCCESS(status)) return true;
  ::SetLastError(static_cast<DWORD>(HRESULT_FROM_NT(status)));
  return false;
}

std::string_view BlobView(const CRYPT_INTEGER_BLOB& blob) { return BytesView(blob.pbData, blob.cbData); }

std::string Reversed(std::string_view bytes) { return std::string(bytes.rbegin(), bytes.rend()); }

// RFC 5652, section 10.2.4. CryptoAPI keeps the serial number least significant byte first.
std::string IssuerAndSerialNumber(PCCERT_CONTEXT certificate) {
  return DerSequence({BlobView(certificate->pCertInfo->Issuer),
                      DerElement(DerTag::Integer, Reversed(BlobView(certificate->pCertInfo->SerialNumber)))});
}

std::string CertificateBytes(PCCERT_CONTEXT certificate) {
  return std::string(BytesView(certificate->pbCertEncoded, certificate->cbCertEncoded));
}

// A copy of the signer whose key property names its container in the RSA and AES provider, which signs every hash
// of the list, and gives the key spec under which the container holds the key. The key is not exported.
UniqueCertificate SigningCopy(PCCERT_CONTEXT signer) {
  const auto buffer = KeyProviderInfo(signer);
  const auto key = AcquireCertificateKey(signer);
  if (!buffer || !key) return UniqueCertificate(CertDuplicateCertificateContext(signer));
  CRYPT_KEY_PROV_INFO info = AsKeyProviderInfo(*buffer);
  info.dwKeySpec = key->keySpec;
  const bool softwareRsa = info.dwProvType == PROV_RSA_FULL || info.dwProvType == PROV_RSA_AES;
  if (softwareRsa && OpenKeyContainerInRsaAesProvider(signer)) {
    info.pwszProvName = const_cast<wchar_t*>(RsaAesProviderName());
    info.dwProvType = PROV_RSA_AES;
  }
  UniqueCertificate copy(
      CertCreateCertificateContext(kCertificateEncodings, signer->pbCertEncoded, signer->cbCertEncoded));
  if (!copy || !CertSetCertificateContextProperty(copy.Get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
    return UniqueCertificate(CertDuplicateCertificateContext(signer));
  }
  return copy;
}

// BCRYPT_RSAPRIVATE_BLOB (public exponent, modulus and the primes, most significant byte first) from a
// PRIVATEKEYBLOB, whose numbers are least significant byte first.
std::optional<std::string> CngPrivateKeyBlob(std::string_view legacy) {
  constexpr size_t kHeaders = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
  if (legacy.size() < kHeaders) return std::nullopt;
  RSAPUBKEY rsa;
  memcpy(&rsa, legacy.data() + sizeof(BLOBHEADER), sizeof rsa);
  const size_t modulusLength = rsa.bitlen / 8;
  const size_t primeLength = rsa.bitlen / 16;
  if (legacy.size() < kHeaders + modulusLength + 2 * primeLength) return std::nullopt;

  std::string exponent;
  for (uint32_t rest = rsa.pubexp; rest != 0; rest >>= 8)
    exponent.insert(0, 1, static_cast<char>(rest & 0xFF));
  BCRYPT_RSAKEY_BLOB header{BCRYPT_RSAPRIVATE_MAGIC,
                            rsa.bitlen,
                            static_cast<ULONG>(exponent.size()),
                            static_cast<ULONG>(modulusLength),
                            static_cast<ULONG>(primeLength),
                            static_cast<ULONG>(primeLength)};
  std::string blob(reinterpret_cast<const char*>(&header), sizeof header);
  blob += exponent;
  blob += Reversed(legacy.substr(kHeaders, modulusLength));
  blob += Reversed(legacy.substr(kHeaders + modulusLength, primeLength));
  blob += Reversed(legacy.substr(kHeaders + modulusLength + primeLength, primeLength));
  return blob;
}

// An RSASSA-PSS signature of the digest, most significant byte first. CryptoAPI has no PSS: the key signs in CNG
// where the platform opens it there, which needs no export; else it is taken into CNG, which needs it to be
// exportable, as the keys of a PFX import are.
std::optional<std::string> SignDigestPss(PCCERT_CONTEXT signer, const HashAlgorithmInfo& hash,
                                         std::string_view digest) {
  if (const auto cngKey = AcquireCertificateCngKey(signer, true)) {
    return SignDigestWithCngKey(cngKey->handle, hash.cngName, digest, true);
  }
  const auto key = AcquireCertificateKey(signer);
  if (!key) return std::nullopt;
  UniqueCryptKey userKey;
  if (!CryptGetUserKey(key->handle, key->keySpec, userKey.Put())) return std::nullopt;
  DWORD size = 0;
  if (!CryptExportKey(userKey.Get(), 0, PRIVATEKEYBLOB, 0, nullptr, &size)) return std::nullopt;
  std::string legacy(size, '\0');
  const ScopeExit wipeLegacy([&legacy] { SecureZeroMemory(legacy.data(), legacy.size()); });
  if (!CryptExportKey(userKey.Get(), 0, PRIVATEKEYBLOB, 0, AsWritableBytes(legacy), &size)) return std::nullopt;
  auto blob = CngPrivateKeyBlob(std::string_view(legacy).substr(0, size));
  if (!blob) return Fail(static_cast<DWORD>(NTE_BAD_KEY));
  const ScopeExit wipeBlob([&blob] { SecureZeroMemory(blob->data(), blob->size()); });

  UniqueBcryptAlgorithm rsa;
  UniqueBcryptKey cngKey;
  if (!Succeeded(BCryptOpenAlgorithmProvider(rsa.Put(), BCRYPT_RSA_ALGORITHM, nullptr, 0))
      || !Succeeded(BCryptImportKeyPair(rsa.Get(), nullptr, BCRYPT_RSAPRIVATE_BLOB, cngKey.Put(),
                                        AsWritableBytes(*blob), static_cast<ULONG>(blob->size()), 0))) {
    return std::nullopt;
  }
  BCRYPT_PSS_PADDING_INFO padding{hash.cngName, static_cast<ULONG>(hash.size)};
  std::string input(digest);
  ULONG length = 0;
  if (!Succeeded(BCryptSignHash(cngKey.Get(), &padding, AsWritableBytes(input), static_cast<ULONG>(input.size()),
                                nullptr, 0, &length, BCRYPT_PAD_PSS))) {
    return std::nullopt;
  }
  std::string signature(length, '\0');
  if (!Succeeded(BCryptSignHash(cngKey.Get(), &padding, AsWritableBytes(input), static_cast<ULONG>(input.size()),
                                AsWritableBytes(signature), length, &length, BCRYPT_PAD_PSS))) {
    return std::nullopt;
  }
  signature.resize(length);
  return signature;
}

std::string CertificateSet(PCCERT_CONTEXT signer, std::span<const PCCERT_CONTEXT> moreCertificates) {
  std::string all = CertificateBytes(signer);
  for (const PCCERT_CONTEXT certificate : moreCertificates)
    all += CertificateBytes(certificate);
  return DerElement(DerTag::ContextConstructed(0), all);
}

std::string ContentInfo(std::string_view type, std::string_view content) {
  return DerSequence({DerObjectIdentifier(type), DerConstructed(DerTag::ContextConstructed(0), {content})});
}

// CryptEncrypt of the whole text as its final piece, in a buffer with `capacity` bytes of room for what the
// padding adds.
std::optional<std::string> EncryptFinal(HCRYPTKEY key, std::string_view plain, size_t capacity) {
  std::string buffer(capacity, '\0');
  std::copy(plain.begin(), plain.end(), buffer.begin());
  DWORD length = static_cast<DWORD>(plain.size());
  if (!CryptEncrypt(key, 0, TRUE, 0, AsWritableBytes(buffer), &length, static_cast<DWORD>(buffer.size()))) {
    return std::nullopt;
  }
  buffer.resize(length);
  return buffer;
}

// The content encrypted in CBC mode with PKCS #5 padding (or RC4) by the platform's provider.
std::optional<std::string> EncryptContent(const ContentCipher& cipher, std::string_view content, std::string_view key,
                                          std::string_view iv) {
  UniqueCryptProvider provider = AcquireRsaAesProvider();
  if (!provider) return std::nullopt;
  const BLOBHEADER header{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, cipher.algorithm};
  std::string blob(reinterpret_cast<const char*>(&header), sizeof header);
  const DWORD keyLength = cipher.keyLength;
  blob.append(reinterpret_cast<const char*>(&keyLength), sizeof keyLength);
  blob += key;
  const ScopeExit wipe([&blob] { SecureZeroMemory(blob.data(), blob.size()); });

  UniqueCryptKey contentKey;
  if (!CryptImportKey(provider.Get(), AsBytes(blob), static_cast<DWORD>(blob.size()), 0, 0, contentKey.Put())) {
    return std::nullopt;
  }
  if (cipher.algorithm == CALG_RC2) {
    const DWORD bits = kRc2EffectiveBits;
    if (!CryptSetKeyParam(contentKey.Get(), KP_EFFECTIVE_KEYLEN, reinterpret_cast<const BYTE*>(&bits), 0)) {
      return std::nullopt;
    }
  }
  if (cipher.blockLength != 0) {
    const DWORD mode = CRYPT_MODE_CBC;
    if (!CryptSetKeyParam(contentKey.Get(), KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0)
        || !CryptSetKeyParam(contentKey.Get(), KP_IV, AsBytes(iv), 0)) {
      return std::nullopt;
    }
  }
  if (content.size() > MAXDWORD - 64) return Fail(ERROR_FILE_TOO_LARGE);
  return EncryptFinal(contentKey.Get(), content, content.size() + cipher.blockLength);
}

std::string ContentEncryptionParameters(const ContentCipher& cipher, std::string_view iv) {
  if (cipher.algorithm == CALG_RC2) return DerSequence({DerSmallInteger(kRc2Version128), DerOctetString(iv)});
  // RC4 has no IV; an empty one is what readers of the other ciphers' parameters take.
  if (cipher.blockLength == 0) return DerOctetString({});
  return DerOctetString(iv);
}

// RSAES-PKCS1-v1_5 by the platform, whose result is least significant byte first.
std::optional<std::string> EncryptKeyPkcs1(PCCERT_CONTEXT recipient, std::string_view contentKey) {
  UniqueCryptProvider provider = AcquireRsaAesProvider();
  if (!provider) return std::nullopt;
  UniqueCryptKey publicKey;
  if (!CryptImportPublicKeyInfo(provider.Get(), kCertificateEncodings, &recipient->pCertInfo->SubjectPublicKeyInfo,
                                publicKey.Put())) {
    return std::nullopt;
  }
  DWORD bits = 0;
  DWORD size = sizeof bits;
  if (!CryptGetKeyParam(publicKey.Get(), KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &size, 0)) return std::nullopt;
  const auto encrypted = EncryptFinal(publicKey.Get(), contentKey, std::max<size_t>(bits / 8, contentKey.size()));
  if (!encrypted) return std::nullopt;
  return Reversed(*encrypted);
}

std::optional<std::string> EncryptKeyOaep(PCCERT_CONTEXT recipient, std::string_view contentKey,
                                          const HashAlgorithmInfo& hash) {
  const CRYPT_BIT_BLOB& bits = recipient->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  const auto key = ParseRsaPublicKeyPkcs1(BytesView(bits.pbData, bits.cbData));
  if (!key) return Fail(static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
  return RsaOaepEncrypt(contentKey, key->modulus, key->publicExponent, hash);
}

}  // namespace

std::string_view ContentEncryptionOid(LONG choice) {
  if (choice >= 0 && choice < static_cast<LONG>(kContentCiphers.size())) return kContentCiphers[choice].oid;
  return IsVistaOrLater() ? Oid::Aes128Cbc : Oid::Rc2Cbc;
}

std::string_view OaepHashOid(LONG choice) {
  switch (choice) {
    case 1: return Oid::Sha256;
    case 2: return Oid::Sha384;
    case 3: return Oid::Sha512;
    default: return Oid::Sha1;
  }
}

std::string_view SignatureHashOid(LONG choice) {
  switch (choice) {
    case 0: return Oid::Sha1;
    case 1: return Oid::Sha256;
    case 2: return Oid::Sha384;
    case 3: return Oid::Sha512;
    case 4: return Oid::Md5;
    default: return IsVistaOrLater() ? Oid::Sha256 : Oid::Sha1;
  }
}

std::optional<std::string> CmsWrapper::EncodeOaepParameters(std::string_view hashOid) {
  if (hashOid == Oid::Sha1) return std::string();
  if (hashOid != Oid::Sha256 && hashOid != Oid::Sha384 && hashOid != Oid::Sha512) return std::nullopt;
  // The empty label of pSpecified is the default, which DER leaves out.
  const std::string hash = DerAlgorithm(hashOid);
  return DerSequence({DerConstructed(DerTag::ContextConstructed(0), {hash}),
                      DerConstructed(DerTag::ContextConstructed(1), {DerAlgorithm(Oid::Mgf1, hash)})});
}

std::optional<std::string> CmsWrapper::EncodePssParameters(std::string_view hashOid) {
  const HashAlgorithmInfo* const hash = FindHashAlgorithm(hashOid);
  if (!hash) return std::nullopt;
  if (hashOid == Oid::Sha1) return DerSequence({});  // SHA-1, MGF1 with SHA-1 and 20 bytes of salt are the defaults.
  const std::string algorithm = DerAlgorithm(hashOid);
  return DerSequence(
      {DerConstructed(DerTag::ContextConstructed(0), {algorithm}),
       DerConstructed(DerTag::ContextConstructed(1), {DerAlgorithm(Oid::Mgf1, algorithm)}),
       DerConstructed(DerTag::ContextConstructed(2), {DerSmallInteger(static_cast<unsigned>(hash->size))})});
}

std::string CmsWrapper::EncodeSigningTime() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  char text[20];
  if (now.wYear >= 1950 && now.wYear < 2050) {
    snprintf(text, sizeof text, "%02u%02u%02u%02u%02u%02uZ", now.wYear % 100u, now.wMonth, now.wDay, now.wHour,
             now.wMinute, now.wSecond);
    return DerElement(DerTag::UtcTime, text);
  }
  snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
           now.wSecond);
  return DerElement(DerTag::GeneralizedTime, text);
}

std::optional<std::string> CmsWrapper::CryptSignMessage(std::string_view content, PCCERT_CONTEXT signer,
                                                        std::span<const PCCERT_CONTEXT> moreCertificates, bool detached,
                                                        std::string_view hashOid, bool pss) {
  if (!signer) return Fail(ERROR_INVALID_PARAMETER);
  if (!std::in_range<DWORD>(content.size())) return Fail(ERROR_FILE_TOO_LARGE);
  if (pss) return SignHere(content, signer, moreCertificates, detached, hashOid, true);
  // CryptSignMessage takes a CryptoAPI key; a key that only CNG opens signs a record made here.
  if (!AcquireCertificateKey(signer) && AcquireCertificateCngKey(signer, false)) {
    return SignHere(content, signer, moreCertificates, detached, hashOid, false);
  }
  return SignPkcs1(content, signer, moreCertificates, detached, hashOid);
}

std::optional<std::string> CmsWrapper::SignPkcs1(std::string_view content, PCCERT_CONTEXT signer,
                                                 std::span<const PCCERT_CONTEXT> moreCertificates, bool detached,
                                                 std::string_view hashOid) {
  const UniqueCertificate signingCopy = SigningCopy(signer);
  std::vector<PCCERT_CONTEXT> certificates{signer};
  certificates.insert(certificates.end(), moreCertificates.begin(), moreCertificates.end());
  std::string signingTime = EncodeSigningTime();
  CRYPT_ATTR_BLOB timeValue{static_cast<DWORD>(signingTime.size()), AsWritableBytes(signingTime)};
  CRYPT_ATTRIBUTE timeAttribute{const_cast<char*>(szOID_RSA_signingTime), 1, &timeValue};
  std::string hashName(hashOid);

  // The record without the fields of CMS, which not every platform takes.
  CRYPT_SIGN_MESSAGE_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  parameters.dwMsgEncodingType = kCertificateEncodings;
  parameters.pSigningCert = signingCopy.Get();
  parameters.HashAlgorithm.pszObjId = hashName.data();
  parameters.cMsgCert = static_cast<DWORD>(certificates.size());
  parameters.rgpMsgCert = certificates.data();
  parameters.cAuthAttr = 1;
  parameters.rgAuthAttr = &timeAttribute;

  const BYTE* contents[] = {AsBytes(content)};
  DWORD sizes[] = {static_cast<DWORD>(content.size())};
  DWORD size = 0;
  if (!::CryptSignMessage(&parameters, detached, 1, contents, sizes, nullptr, &size)) return std::nullopt;
  std::string signedData(size, '\0');
  if (!::CryptSignMessage(&parameters, detached, 1, contents, sizes, AsWritableBytes(signedData), &size)) {
    return std::nullopt;
  }
  signedData.resize(size);
  return signedData;
}

// RFC 5652, section 5, with the signature algorithm of RFC 4056 or PKCS #1 v1.5.
std::optional<std::string> CmsWrapper::SignHere(std::string_view content, PCCERT_CONTEXT signer,
                                                std::span<const PCCERT_CONTEXT> moreCertificates, bool detached,
                                                std::string_view hashOid, bool pss) {
  const HashAlgorithmInfo* const hash = FindHashAlgorithm(hashOid);
  const auto parameters = pss ? EncodePssParameters(hashOid) : std::optional<std::string>(DerNull());
  if (!hash || !parameters) return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
  const auto contentDigest = ComputeDigest(*hash, content);
  if (!contentDigest) return std::nullopt;

  std::string signedAttributes = DerSetOf({
      DerSequence({DerObjectIdentifier(Oid::ContentType), DerSetOf({DerObjectIdentifier(Oid::Data)})}),
      DerSequence({DerObjectIdentifier(Oid::SigningTime), DerSetOf({EncodeSigningTime()})}),
      DerSequence({DerObjectIdentifier(Oid::MessageDigest), DerSetOf({DerOctetString(*contentDigest)})}),
  });
  // The signature covers the attributes as a SET; in the SignerInfo they stand under [0] IMPLICIT.
  const auto attributesDigest = ComputeDigest(*hash, signedAttributes);
  if (!attributesDigest) return std::nullopt;
  std::optional<std::string> signature;
  if (pss) {
    signature = SignDigestPss(signer, *hash, *attributesDigest);
  } else if (const auto key = AcquireCertificateCngKey(signer, false)) {
    signature = SignDigestWithCngKey(key->handle, hash->cngName, *attributesDigest, false);
  }
  if (!signature) return std::nullopt;
  signedAttributes[0] = static_cast<char>(DerTag::ContextConstructed(0));

  const std::string signerInfo =
      DerSequence({DerSmallInteger(1), IssuerAndSerialNumber(signer), DerAlgorithm(hashOid), signedAttributes,
                   DerAlgorithm(pss ? Oid::RsassaPss : Oid::RsaEncryption, *parameters), DerOctetString(*signature)});
  const std::string encapsulated =
      detached ? DerSequence({DerObjectIdentifier(Oid::Data)})
               : DerSequence({DerObjectIdentifier(Oid::Data),
                              DerConstructed(DerTag::ContextConstructed(0), {DerOctetString(content)})});
  const std::string signedData = DerSequence({DerSmallInteger(1), DerSetOf({DerAlgorithm(hashOid)}), encapsulated,
                                              CertificateSet(signer, moreCertificates), DerSetOf({signerInfo})});
  return ContentInfo(Oid::SignedData, signedData);
}

// RFC 5652, section 6, with key transport to each recipient by issuer and serial number.
std::optional<std::string> CmsWrapper::CryptEncryptMessage(std::string_view content,
                                                           std::span<const PCCERT_CONTEXT> recipients,
                                                           std::string_view contentEncryptionOid,
                                                           std::string_view oaepHashOid) {
  if (recipients.empty()) return Fail(ERROR_INVALID_PARAMETER);
  const auto cipher = std::find_if(kContentCiphers.begin(), kContentCiphers.end(),
                                   [&](const ContentCipher& c) { return c.oid == contentEncryptionOid; });
  if (cipher == kContentCiphers.end()) return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
  const bool oaep = cipher->isAes && oaepHashOid != Oid::Sha1 && EncodeOaepParameters(oaepHashOid).has_value();
  const HashAlgorithmInfo* const oaepHash = FindHashAlgorithm(oaepHashOid);

  auto contentKey = RandomBytes(cipher->keyLength);
  const auto iv = RandomBytes(cipher->blockLength);
  if (!contentKey || !iv) return Fail(static_cast<DWORD>(NTE_FAIL));
  const ScopeExit wipe([&contentKey] { SecureZeroMemory(contentKey->data(), contentKey->size()); });
  const auto encrypted = EncryptContent(*cipher, content, *contentKey, *iv);
  if (!encrypted) return std::nullopt;

  std::string recipientInfos;
  for (const PCCERT_CONTEXT recipient : recipients) {
    if (!recipient) return Fail(ERROR_INVALID_PARAMETER);
    const auto encryptedKey =
        oaep ? EncryptKeyOaep(recipient, *contentKey, *oaepHash) : EncryptKeyPkcs1(recipient, *contentKey);
    if (!encryptedKey) return std::nullopt;
    const std::string keyEncryption = oaep ? DerAlgorithm(Oid::RsaesOaep, *EncodeOaepParameters(oaepHashOid))
                                           : DerAlgorithm(Oid::RsaEncryption, DerNull());
    recipientInfos += DerSequence(
        {DerSmallInteger(0), IssuerAndSerialNumber(recipient), keyEncryption, DerOctetString(*encryptedKey)});
  }

  const std::string encryptedContentInfo =
      DerSequence({DerObjectIdentifier(Oid::Data), DerAlgorithm(cipher->oid, ContentEncryptionParameters(*cipher, *iv)),
                   DerElement(DerTag::ContextPrimitive(0), *encrypted)});
  const std::string envelopedData =
      DerSequence({DerSmallInteger(0), DerElement(DerTag::Set, recipientInfos), encryptedContentInfo});
  return ContentInfo(Oid::EnvelopedData, envelopedData);
}
