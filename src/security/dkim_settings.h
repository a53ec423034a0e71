// The settings of a DKIM signer, and their one-line JSON form, in which they are saved, loaded and handed on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view kDkimSettingsDefaultHeaders =
    "sender,from,to,cc,subject,date,message-id,content-type,mime-version";

// Texts are UTF-8.
struct DkimSettings {
  std::string Domain;
  std::string Selector;
  // PEM or base64 DER (see LoadRsaKey).
  std::string PrivateKey;
  // A comma list of header names.
  std::string HeadersToSign{kDkimSettingsDefaultHeaders};
  // No body is hashed, and the signature says l=0.
  bool IsSignHeaderOnly = false;
  // 1 for SHA-256 where the platform has it, 0 for SHA-1.
  uint32_t RsaHashAlgorithm = 1;
  // 0 relaxed, 1 simple.
  uint32_t CanonAlgorithm = 0;

  // Replaces every field. True when domain, selector and key are all set.
  bool LoadFromJson(std::string_view json);
  bool LoadFromFile(std::string_view utf8Path);
  // True when the whole text was written. An existing file is replaced only with `overwrite`.
  bool SaveToFile(std::string_view utf8Path, bool overwrite) const;
  std::string ToJson() const;
  // The base64 DER public key of the key text (for the DNS record); empty when there is none.
  std::string GetPublicKey() const;

  // ',' to ':' towards JSON, ':' to ',' back.
  enum class Direction { ToJson, FromJson };
  static std::string ConvertHeaderList(std::string_view text, Direction direction);
};
