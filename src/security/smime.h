// What the message builder writes around the results of the certificate objects for S/MIME (RFC 8551): the
// signature part of a multipart/signed entity (RFC 1847), and the application/pkcs7-mime entity of an enveloped
// message. A failure throws ComError with the object's own error text, so that no message leaves unsigned or in
// clear when signing or encryption was asked for.
#pragma once

#include <string>
#include <string_view>

#include "idl/interfaces.h"

struct SmimeSigning {
  LONG hashAlgorithm = 0;
  LONG signatureEncryption = 0;
  // The registered media types; else the older "x-pkcs7" ones.
  bool rfcMediaTypes = true;
};

// The part's header lines, an empty line and the detached signature of `entity` in base64.
std::string BuildSmimeSignaturePart(std::string_view entity, ICertificate& signer, const SmimeSigning& options);

// The outer header lines, then one base64 part of the EnvelopedData of `message`, which is the whole message text
// built so far. The enveloped copy holds no Bcc field, which every recipient could read there.
std::string BuildSmimeEnvelope(std::string_view message, std::string_view outerHeaders,
                               ICertificateCollection& recipients, LONG encryptionAlgorithm, LONG oaepHashAlgorithm);
