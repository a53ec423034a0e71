/*
 * Produces the DKIM-Signature header for a message, from a settings object or from a DK file that
 * names a certificate. Both ways fill a SignerInput, load a key into a CHashSigner and end in
 * SignPrepared, which hashes the header fields and then the new header itself before it signs.
 * Failures are told to the log callback in most cases, and the caller gets an empty string. The
 * helpers at the end write the settings as a header of their own and append to the log file.
 */
#include "security/dkim_signer.h"

#include "foundation/base64.h"
#include "foundation/code_page.h"
#include "foundation/file_handle.h"
#include "foundation/format.h"
#include "foundation/header_lines.h"
#include "foundation/text.h"
#include "foundation/windows_version.h"
#include "security/dkim_canonical.h"
#include "security/hash_signer.h"

namespace {

// Only the beginning of a DK file is read.
constexpr size_t kDkFileLimit = 10240;
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kLineBreaks = "\r\n";

ALG_ID HashAlgorithm(bool sha256Asked) {
  // The RSA and AES provider, which has SHA-256, came with Windows Vista.
  return sha256Asked && IsWindowsVersionOrGreater(6, 0, 0) ? CALG_SHA_256 : CALG_SHA1;
}

// What both sources of settings boil down to. The texts are views, so the strings behind them must
// live until SignPrepared returns.
struct SignerInput {
  std::string_view selector;
  std::string_view domain;
  bool relaxed = true;
  bool headerOnly = false;
  std::optional<std::string_view> headers;
  ALG_ID algorithm = CALG_SHA_256;
  // Lets s= and d= be left out when they are empty; with a settings object both tags are always
  // written.
  bool dkFile = false;
};

// Returns the empty header of a failure.
std::string LogPrepareFailure(const DkimLog& log, const CHashSigner& signer) {
  log(FormatString("Failed to prepare DKIM signature: %d", static_cast<int>(signer.GetLastError())));
  return {};
}

// Everything after the key is prepared: the hashes, the header up to b=, the signature and its folding.
std::string SignPrepared(CHashSigner& signer, const SignerInput& input, std::string_view message, const DkimLog& log) {
  // The headers and the body are both cut from this shortened text, so nothing after a NUL is
  // signed.
  message = UpToNul(message);
  // A line break would end the tag list and let the rest pass for another header.
  if (HasLineBreak(input.selector) || HasLineBreak(input.domain)) {
    log("Failed to prepare DKIM signature: the selector or the domain holds a line break\r\n");
    return {};
  }
  // Without an empty line the whole message is header, and the body offset below lands past its
  // end, which DkimBodyHash takes as an empty body.
  const std::optional<size_t> emptyLine = FindBodyStart(message);
  const std::string_view headerBlock = emptyLine ? message.substr(0, *emptyLine) : message;
  // The empty line is a CRLF, or a lone LF in a text that has not yet been made ready for the wire.
  const size_t bodyOffset = headerBlock.size() + (message.substr(headerBlock.size()).starts_with(kCrlf) ? 2 : 1);

  const std::string bodyHash = input.headerOnly ? DkimEmptyBodyHash(input.algorithm)
                                                : DkimBodyHash(message, bodyOffset, input.relaxed, input.algorithm);
  const DkimCanonicalHeaders headers = DkimCanonicalizeHeaders(headerBlock, input.relaxed, input.headers);
  // The order of hashing is fixed by the standard: first the selected fields, then the signature
  // header with an empty b=.
  if (!signer.HashData(headers.canonical)) return LogPrepareFailure(log, signer);

  std::string header =
      input.algorithm == CALG_SHA_256 ? "DKIM-Signature: v=1; a=rsa-sha256; " : "DKIM-Signature: v=1; a=rsa-sha1; ";
  header += input.relaxed ? "c=relaxed/relaxed;\r\n  " : "c=simple/simple;\r\n  ";
  const bool selector = !input.dkFile || !input.selector.empty();
  const bool domain = !input.dkFile || !input.domain.empty();
  if (selector) header += "s=" + std::string(input.selector) + "; ";
  if (domain) header += "d=" + std::string(input.domain) + ";";
  if (input.headerOnly) header += " l=0;";
  if (selector || domain) header += "\r\n  ";
  // The two spaces stand for the indent already written, so that the fold counts true columns;
  // Trimmed takes them off again.
  header += Trimmed(FoldTagList("  " + headers.tagList));
  header += ";\r\n  bh=" + bodyHash + ";\r\n  b=";

  std::string signatureInput;
  if (input.relaxed) {
    // The first colon ends the header's name. The relaxed form has the name in lower case and its
    // value unfolded, without a space after the colon.
    const std::string value = CollapseWhitespace(DkimRelaxHeaderValue(header.substr(header.find(':') + 1)));
    signatureInput = "dkim-signature:" + std::string(Trimmed(value));
  } else {
    // Simple mode signs the header as it will be sent up to b=, so any later change to that part
    // would break the signature.
    signatureInput = header;
  }
  if (!signer.HashData(signatureInput) || !signer.SignHash()) return LogPrepareFailure(log, signer);

  // The text is folded with its indent and "b=" so that the first line gets the right width. The
  // header already ends in "b=", so substr(2) drops it here.
  const std::string folded = FoldSignatureValue("  b=" + Base64Encode(signer.GetSignature()));
  header += Trimmed(folded).substr(2);
  header += kCrlf;
  return header;
}

}  // namespace

std::string SignWithDkimConfig(const DkimSettings& settings, std::string_view message, const DkimLog& log) {
  SignerInput input;
  input.selector = settings.Selector;
  input.domain = settings.Domain;
  input.relaxed = settings.CanonAlgorithm == 0;
  input.headerOnly = settings.IsSignHeaderOnly;
  // An empty list is passed on as it is; DkimCanonicalizeHeaders then takes its default names.
  input.headers = settings.HeadersToSign;
  input.algorithm = HashAlgorithm(settings.RsaHashAlgorithm == 1);

  CHashSigner signer;
  // The key and the hash must be set up first, because SignPrepared feeds data into this signer at
  // once.
  if (!signer.InitFromRsaKey(settings.PrivateKey, input.algorithm)) return LogPrepareFailure(log, signer);
  return SignPrepared(signer, input, message, log);
}

std::string SignWithDkFile(std::string_view message, std::string_view path, std::string& publicKey,
                           const DkimLog& log) {
  CFileHandle file;
  std::optional<std::string> content;
  // The path is read in the ANSI code page, unlike the PFX path inside the file, which is UTF-8.
  // Read sharing lets others read the file at the same time.
  if (file.OpenW(MultiByteToWString(path, CP_ACP), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING)) {
    content = file.ReadAll();
  }
  if (!content) {
    log(FormatString("Failed to read DK file %.*s\r\n", static_cast<int>(path.size()), path.data()));
    return {};
  }
  std::string_view text = std::string_view(*content).substr(0, kDkFileLimit);
  if (text.size() > 3 && text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(3);
  text = Trimmed(text);
  // Looks up the file's entries as if they were header fields. Each value is copied, so the views
  // in SignerInput refer to the local strings below.
  const auto value = [text](std::string_view key) { return std::string(GetHeaderValueOrEmpty(text, key)); };

  const std::string selector = value("dk_s");
  const std::string domain = value("dk_d");
  const std::string pfxPath = value("PFXPath");
  const std::string storeName = value("CertStoreName");
  const std::string subject = value("CertSubjectName");
  const std::string signedHeaders = value("SignedHeader");
  const std::optional<HeaderField> rsaType = GetHeaderValue(text, "RSAType");

  SignerInput input;
  input.dkFile = true;
  input.selector = selector;
  input.domain = domain;
  input.relaxed = !EqualsNoCase(value("method"), "simple");
  input.headers = signedHeaders;
  // SHA-256 is asked for unless RSAType is present and below 1: a missing entry selects it, and
  // "0" selects SHA-1.
  input.algorithm = HashAlgorithm(!(rsaType && LeadingInteger(rsaType->value) < 1));

  CHashSigner signer;
  // A PFX path takes precedence over the certificate store. In the store case, any CertStore value
  // but "machine" means the current user's store.
  const bool loaded =
      !pfxPath.empty()
          ? signer.LoadPfxFile(MultiByteToWString(pfxPath, CP_UTF8), MultiByteToWString(value("PFXPassword"), CP_UTF8),
                               CRYPT_MACHINE_KEYSET)
          : signer.FindCertificate(MultiByteToWString(subject, CP_ACP),
                                   EqualsNoCase(value("CertStore"), "machine") ? CERT_SYSTEM_STORE_LOCAL_MACHINE
                                                                               : CERT_SYSTEM_STORE_CURRENT_USER,
                                   MultiByteToWString(storeName, CP_ACP));
  if (!loaded) {
    log("Failed to load DKIM Certificate: " + (!pfxPath.empty() ? pfxPath : storeName + "/" + subject) + "\r\n");
    return {};
  }
  if (!signer.InitFromCertificate(input.algorithm)) return LogPrepareFailure(log, signer);
  // Set before signing, so the caller may receive the public key even when the signature then
  // fails.
  publicKey = Base64Encode(signer.GetPublicKeyInfo());
  return SignPrepared(signer, input, message, log);
}

std::string DkimSignatureFor(IDkimConfig* config, std::string_view dkFilePath, std::string_view message,
                             std::string& publicKey, const DkimLog& log) {
  // A settings object wins over a DK file, and publicKey is left as it was on this path.
  if (config) {
    BSTR json = nullptr;
    if (FAILED(config->ToJson(&json))) return {};
    // Takes over the returned BSTR, so that it is released on every way out.
    const Bstr owned = Bstr::Adopt(json);
    DkimSettings settings;
    settings.LoadFromJson(BstrToCodePage(owned.Get(), CP_UTF8));  // An incomplete set fails when it signs, and says so.
    return SignWithDkimConfig(settings, message, log);
  }
  if (!dkFilePath.empty()) return SignWithDkFile(message, dkFilePath, publicKey, log);
  return {};
}

std::string GetDkimJsonHeader(IDkimConfig* config) {
  if (!config) return {};
  BSTR json = nullptr;
  if (FAILED(config->ToJson(&json))) return {};
  const Bstr owned = Bstr::Adopt(json);
  // Base64 keeps non-ASCII characters of the settings out of the header line.
  return "X-Dkim-Json: " + Base64Encode(BstrToCodePage(owned.Get(), CP_UTF8)) + std::string(kCrlf);
}

bool WriteLog(std::string_view utf8LogFile, std::string_view text) {
  // Having no log file or no text is not a failure.
  if (utf8LogFile.empty() || text.empty()) return true;
  CFileHandle file;
  // With append access alone, each write goes to the end of the file, even when another writer has
  // made it longer in the meantime.
  if (!file.Open(utf8LogFile, FILE_APPEND_DATA, kLogFileSharing, OPEN_ALWAYS)) return false;
  return file.WriteAll(text);
}
