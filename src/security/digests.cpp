/*
 * Finds a hash by its object identifier and runs it over a byte string with CNG. FindHashAlgorithm
 * returns a pointer into a constant table, which stays valid for the whole run, and that entry
 * gives ComputeDigest the provider name and the digest size.
 */
#include "security/digests.h"

#include <array>
#include <utility>

#include "foundation/bytes.h"
#include "security/crypt_handles.h"

#include "security/object_ids.h"

namespace {

constexpr std::array<HashAlgorithmInfo, 5> kHashes{{
    {Oid::Sha1, BCRYPT_SHA1_ALGORITHM, 20},
    {Oid::Sha256, BCRYPT_SHA256_ALGORITHM, 32},
    {Oid::Sha384, BCRYPT_SHA384_ALGORITHM, 48},
    {Oid::Sha512, BCRYPT_SHA512_ALGORITHM, 64},
    {Oid::Md5, BCRYPT_MD5_ALGORITHM, 16},
}};

// CNG reports by return status, so a failure is turned into a last error here for the callers.
bool Succeeded(NTSTATUS status) {
  if (BCRYPT_SUCCESS(status)) return true;
  ::SetLastError(static_cast<DWORD>(HRESULT_FROM_NT(status)));
  return false;
}

}  // namespace

const HashAlgorithmInfo* FindHashAlgorithm(std::string_view oid) {
  for (const HashAlgorithmInfo& hash : kHashes) {
    if (hash.oid == oid) return &hash;
  }
  return nullptr;
}

std::optional<std::string> ComputeDigest(const HashAlgorithmInfo& algorithm, std::string_view bytes) {
  // CNG takes a ULONG length; a larger size would be cut by the cast below.
  if (!std::in_range<ULONG>(bytes.size())) {
    ::SetLastError(ERROR_FILE_TOO_LARGE);
    return std::nullopt;
  }
  UniqueBcryptAlgorithm provider;
  UniqueBcryptHash hash;
  std::string digest(algorithm.size, '\0');
  BYTE* const input = const_cast<BYTE*>(AsBytes(bytes));  // BCryptHashData only reads it.
  // The chain stops at the first failure, so later steps never run on a handle that was not made.
  const bool hashed =
      Succeeded(BCryptOpenAlgorithmProvider(provider.Put(), algorithm.cngName, nullptr, 0))
      && Succeeded(BCryptCreateHash(provider.Get(), hash.Put(), nullptr, 0, nullptr, 0, 0))
      && Succeeded(BCryptHashData(hash.Get(), input, static_cast<ULONG>(bytes.size()), 0))
      && Succeeded(BCryptFinishHash(hash.Get(), AsWritableBytes(digest), static_cast<ULONG>(digest.size()), 0));
  if (!hashed) return std::nullopt;
  return digest;
}
