// The hash algorithms that CMS names by object identifier, computed by the system's CNG provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct HashAlgorithmInfo {
  std::string_view oid;
  const wchar_t* cngName;
  size_t size;
};

// Nothing for an identifier that names no hash of the list.
const HashAlgorithmInfo* FindHashAlgorithm(std::string_view oid);

// Nothing, with the reason in the thread's last error, when the system refuses.
std::optional<std::string> ComputeDigest(const HashAlgorithmInfo& algorithm, std::string_view bytes);
