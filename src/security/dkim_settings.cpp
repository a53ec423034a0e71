/*
 * Converts DKIM signer settings to and from one line of JSON, and keeps that line in a file.
 * LoadFromFile ends in LoadFromJson and SaveToFile writes what ToJson returns, so the key names in
 * these two methods must stay in step. The header list changes its separator on the way, and the
 * public key is worked out from the private key when asked for.
 */
#include "security/dkim_settings.h"

#include <algorithm>

#include "foundation/base64.h"
#include "foundation/code_page.h"
#include "foundation/file_handle.h"
#include "foundation/file_security.h"
#include "foundation/format.h"
#include "foundation/json.h"
#include "foundation/text.h"
#include "security/rsa_key.h"

namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::string DkimSettings::ConvertHeaderList(std::string_view text, Direction direction) {
  std::string converted(text);
  const char from = direction == Direction::ToJson ? ',' : ':';
  const char to = direction == Direction::ToJson ? ':' : ',';
  std::replace(converted.begin(), converted.end(), from, to);
  return converted;
}

std::string DkimSettings::ToJson() const {
  std::string json;
  json.reserve(4096);
  json += '{';
  json += FormatString("\"CanonAlgorithm\": %d,", static_cast<int>(CanonAlgorithm));
  json += "\"Domain\": \"" + JsonEscape(Domain) + "\",";
  // This member and SignPartMessageLength are written with fixed values, and LoadFromJson does not
  // read them back.
  json += "\"IsActive\": true,";
  // The field IsSignHeaderOnly goes by another name in the JSON; the loader uses that same name.
  json += FormatString("\"IsSignPartOfMessage\": %s,", IsSignHeaderOnly ? "true" : "false");
  json += "\"PrivateKey\": \"" + JsonEscape(PrivateKey) + "\",";
  json += FormatString("\"RsaHashAlgorithm\": %d,", static_cast<int>(RsaHashAlgorithm));
  json += "\"Selector\": \"" + JsonEscape(Selector) + "\",";
  json += "\"SignedHeaders\": \"" + JsonEscape(ConvertHeaderList(HeadersToSign, Direction::ToJson)) + "\",";
  json += "\"SignPartMessageLength\": 0";
  json += '}';
  return json;
}

bool DkimSettings::LoadFromJson(std::string_view json) {
  json = UpToNul(json);
  // Empty text leaves the fields untouched, whereas an incomplete set below still replaces them
  // all.
  if (json.empty()) return false;
  json = Trimmed(json);
  // Only the members go to the lookups. Text without the outer braces is taken as it stands.
  if (json.size() >= 2 && json.front() == '{' && json.back() == '}') json = json.substr(1, json.size() - 2);

  CanonAlgorithm = JsonGetIntValue(json, "CanonAlgorithm") != 0 ? 1 : 0;
  Domain = JsonGetWrittenStringValue(json, "Domain");
  IsSignHeaderOnly = JsonGetBoolValue(json, "IsSignPartOfMessage");
  PrivateKey = JsonGetWrittenStringValue(json, "PrivateKey");
  RsaHashAlgorithm = JsonGetIntValue(json, "RsaHashAlgorithm") != 0 ? 1 : 0;
  Selector = JsonGetWrittenStringValue(json, "Selector");
  HeadersToSign = ConvertHeaderList(JsonGetWrittenStringValue(json, "SignedHeaders"), Direction::FromJson);
  return !Domain.empty() && !Selector.empty() && !PrivateKey.empty();
}

bool DkimSettings::LoadFromFile(std::string_view utf8Path) {
  CFileHandle file;
  if (!file.Open(utf8Path, GENERIC_READ, 0, OPEN_EXISTING)) return false;
  const auto content = file.ReadAll();
  if (!content) return false;
  std::string_view text = *content;
  // A byte order mark would otherwise stand before the opening brace and keep the braces from
  // being removed.
  if (text.size() >= 3 && text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(3);
  return LoadFromJson(text);
}

bool DkimSettings::SaveToFile(std::string_view utf8Path, bool overwrite) const {
  CFileHandle file;
  // CREATE_NEW fails when the file exists. CREATE_ALWAYS opens it all the same and reports
  // ERROR_ALREADY_EXISTS as last error, so no other call may come between this open and the test
  // of that error.
  if (!file.Open(utf8Path, GENERIC_WRITE, 0, overwrite ? CREATE_ALWAYS : CREATE_NEW)) return false;
  // The settings hold the private key: a file made here is for the current user alone, and one that was there keeps
  // the protection that its owner gave it.
  const bool created = !overwrite || GetLastError() != ERROR_ALREADY_EXISTS;
  const std::wstring path = MultiByteToWString(utf8Path, CP_UTF8);
  // Comes before the write, so that the key reaches a new file only once access to it is
  // restricted.
  if (created && !RestrictToCurrentUser(path)) {
    // The file is open without sharing, so it could not be deleted while this handle is held.
    file.Close();
    DeleteFileW(path.c_str());
    return false;
  }
  if (file.WriteAll(ToJson())) return true;
  // Settings cut short would load as other settings, or as none.
  file.Close();
  DeleteFileW(path.c_str());
  return false;
}

std::string DkimSettings::GetPublicKey() const {
  if (PrivateKey.empty()) return {};
  const auto key = LoadRsaKey(PrivateKey);
  if (!key) return {};
  return Base64Encode(BuildRsaPublicKeyInfo(*key));
}
