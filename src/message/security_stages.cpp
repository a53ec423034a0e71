// The points at which the builder hands its text to the security layer: the signature of the body entity, the
// enveloping of the whole message, the DKIM signature of the finished text, and the log those stages write to.
#include "message/message.h"

std::string CSmtpMessage::BuildSignaturePart(std::string_view /*entity*/) { return {}; }

std::string CSmtpMessage::EncryptEntity(std::string_view message, std::string_view /*outerHeaders*/) {
  return std::string(message);
}

std::string CSmtpMessage::DkimSignatureFor(std::string_view /*message*/, std::string_view /*dkFilePath*/) { return {}; }

std::string CSmtpMessage::GetDkimJsonHeader() { return {}; }

void CSmtpMessage::WriteLog(std::string_view /*text*/) {}
