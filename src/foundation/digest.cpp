/*
 * Hashes text and draws random bytes through the system's CNG library. A digest request picks a
 * process-wide provider and the matching digest size, runs a fresh hash object over the whole
 * input in one pass and turns the raw result into hex. A refusal at any stage gives an empty
 * optional, never a partial digest.
 */
#include "foundation/digest.h"

#include <utility>

#include "foundation/bytes.h"
#include "foundation/handles.h"
#include "foundation/text.h"

#include <bcrypt.h>

namespace {

void CloseAlgorithm(BCRYPT_ALG_HANDLE algorithm) { BCryptCloseAlgorithmProvider(algorithm, 0); }

using UniqueAlgorithm = UniqueHandle<BCRYPT_ALG_HANDLE, CloseAlgorithm>;
using UniqueHash = UniqueHandle<BCRYPT_HASH_HANDLE, BCryptDestroyHash>;

constexpr ULONG kMd5Size = 16;
constexpr ULONG kSha1Size = 20;

UniqueAlgorithm OpenProvider(const wchar_t* algorithmName) {
  UniqueAlgorithm provider;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(provider.Put(), algorithmName, nullptr, 0))) provider.Reset();
  return provider;
}

// Opening a provider is what costs, not hashing a few bytes, and every boundary and Message-ID takes a digest: each
// provider is opened once for the process. Its handle serves any number of threads at once.
BCRYPT_ALG_HANDLE Provider(DigestAlgorithm algorithm) {
  // Both are opened on the first call, whichever is asked for, and the language makes that
  // initialization thread-safe. A refused open stays as an empty handle for the life of the
  // process, which HexDigest tests for.
  static const UniqueAlgorithm md5 = OpenProvider(BCRYPT_MD5_ALGORITHM);
  static const UniqueAlgorithm sha1 = OpenProvider(BCRYPT_SHA1_ALGORITHM);
  return algorithm == DigestAlgorithm::Md5 ? md5.Get() : sha1.Get();
}

// `digestSize` must be exactly what the algorithm yields, or BCryptFinishHash fails: 16 bytes of
// MD5 become 32 hex digits, 20 of SHA-1 become 40.
std::optional<std::string> HexDigest(std::string_view bytes, BCRYPT_ALG_HANDLE provider, ULONG digestSize) {
  if (!provider || !std::in_range<ULONG>(bytes.size())) return std::nullopt;
  BYTE* const input = const_cast<BYTE*>(AsBytes(bytes));  // BCryptHashData only reads it.

  UniqueHash hash;
  std::string digest(digestSize, '\0');
  const bool hashed = BCRYPT_SUCCESS(BCryptCreateHash(provider, hash.Put(), nullptr, 0, nullptr, 0, 0))
                      && BCRYPT_SUCCESS(BCryptHashData(hash.Get(), input, static_cast<ULONG>(bytes.size()), 0))
                      && BCRYPT_SUCCESS(BCryptFinishHash(hash.Get(), AsWritableBytes(digest), digestSize, 0));
  if (!hashed) return std::nullopt;
  return ToHex(digest);
}

}  // namespace

std::optional<std::string> HashToHex(std::string_view bytes, DigestAlgorithm algorithm) {
  return HexDigest(bytes, Provider(algorithm), algorithm == DigestAlgorithm::Md5 ? kMd5Size : kSha1Size);
}

std::optional<std::string> RandomBytes(size_t count) {
  if (!std::in_range<ULONG>(count)) return std::nullopt;
  std::string bytes(count, '\0');
  // A null algorithm handle is accepted only together with this flag.
  const NTSTATUS status =
      BCryptGenRandom(nullptr, AsWritableBytes(bytes), static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) return std::nullopt;
  return bytes;
}
