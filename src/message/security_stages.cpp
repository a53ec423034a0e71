// The points at which the builder hands its text to the security layer: the signature of the body entity, the
// enveloping of the whole message, the DKIM signature of the finished text, and the log those stages write to.
#include "message/message.h"
#include "security/dkim_signer.h"
#include "security/smime.h"

std::string CSmtpMessage::BuildSignaturePart(std::string_view entity) {
  const SmimeSigning options{static_cast<LONG>(SignatureHashAlgorithm), static_cast<LONG>(SignatureEncryptionAlgorithm),
                             SMIMERFCCompatibility != 0};
  return BuildSmimeSignaturePart(entity, *SignerCert.Get(), options);
}

std::string CSmtpMessage::EncryptEntity(std::string_view message, std::string_view outerHeaders) {
  return BuildSmimeEnvelope(message, outerHeaders, *RecipientsCerts.Get(), static_cast<LONG>(EncryptionAlgorithm),
                            static_cast<LONG>(OaepHashAlgorithm));
}

std::string CSmtpMessage::DkimSignatureFor(std::string_view message, std::string_view dkFilePath) {
  return ::DkimSignatureFor(DkimSignerConfig.Get(), dkFilePath, message, DK_PublicKey,
                            [this](std::string_view text) { WriteLog(text); });
}

std::string CSmtpMessage::GetDkimJsonHeader() { return ::GetDkimJsonHeader(DkimSignerConfig.Get()); }

void CSmtpMessage::WriteLog(std::string_view text) { ::WriteLog(logFile, text); }
