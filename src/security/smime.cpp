#include "security/smime.h"

#include "com/error.h"
#include "foundation/base64.h"
#include "foundation/code_page.h"
#include "foundation/header_lines.h"
#include "foundation/safe_array.h"
#include "foundation/text.h"
#include "security/dkim_canonical.h"

namespace {

template <typename Object>
[[noreturn]] void ThrowLastErrorOf(Object& object) {
  BSTR text = nullptr;
  object.GetLastError(&text);
  const Bstr owned = Bstr::Adopt(text);
  std::string description = BstrToCodePage(owned.Get(), CP_ACP);
  TrimChars(description);
  throw ComError(E_FAIL, description);
}

// The bytes of a result, when it is an array of them.
std::optional<std::string> ResultBytes(const VARIANT& result) {
  if (!V_ISARRAY(&result)) return std::nullopt;
  auto bytes = SafeArrayToBytes(result);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

}  // namespace

std::string BuildSmimeSignaturePart(std::string_view entity, ICertificate& signer, const SmimeSigning& options) {
  Variant signature;
  const HRESULT called = signer.SignMessageEx(BytesToSafeArray(entity), options.hashAlgorithm,
                                              options.signatureEncryption, signature.Put());
  const auto bytes = SUCCEEDED(called) ? ResultBytes(signature) : std::nullopt;
  if (!bytes) ThrowLastErrorOf(signer);

  std::string part = options.rfcMediaTypes ? "Content-Type: application/pkcs7-signature;\r\n\tname=\"smime.p7s\"\r\n"
                                           : "Content-Type: application/x-pkcs7-signature;\r\n\tname=\"smime.p7s\"\r\n";
  part += "Content-Transfer-Encoding: base64\r\n";
  part += "Content-Disposition: attachment;\r\n\tfilename=\"smime.p7s\"\r\n\r\n";
  AppendBase64(part, *bytes, LineWrap::Mime());
  return part;
}

std::string BuildSmimeEnvelope(std::string_view message, std::string_view outerHeaders,
                               ICertificateCollection& recipients, LONG encryptionAlgorithm, LONG oaepHashAlgorithm) {
  std::string content(message);
  const size_t headerEnd = FindBodyStart(content).value_or(content.size());
  std::string headerBlock = content.substr(0, headerEnd);
  RemoveHeader(headerBlock, "Bcc", Occurrences::All);
  content.replace(0, headerEnd, headerBlock);

  Variant enveloped;
  const HRESULT called =
      recipients.EncryptMessageEx(encryptionAlgorithm, oaepHashAlgorithm, BytesToSafeArray(content), enveloped.Put());
  const auto bytes = SUCCEEDED(called) ? ResultBytes(enveloped) : std::nullopt;
  if (!bytes) ThrowLastErrorOf(recipients);

  std::string text = NormalizeCrlf(outerHeaders);
  text += "Content-Type: application/pkcs7-mime;\r\n\tsmime-type=enveloped-data;\r\n\tname=smime.p7m\r\n";
  text += "Content-Transfer-Encoding: base64\r\n";
  text += "Content-Disposition: attachment;\r\n\tfilename=\"smime.p7m\"\r\n\r\n";
  AppendBase64(text, *bytes, LineWrap::Mime());
  return text;
}
