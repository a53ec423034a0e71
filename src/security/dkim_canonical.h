// The inputs of a DKIM signature (RFC 6376): the canonical form of the signed header fields with the matching h=
// tag, the body hash for bh=, and the folding of the long h= and b= values. One flag selects "relaxed" or "simple"
// for the header and the body alike (sections 3.4.1 to 3.4.4). Lines may end in CRLF, lone CR or lone LF.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "idl/platform.h"

#include <wincrypt.h>

inline constexpr std::string_view kDkimDefaultHeaders =
    "sender, from, to, cc, date, subject, mime-version, content-type, message-id, references, in-reply-to";

struct DkimCanonicalHeaders {
  // The selected fields in the order in which the signature covers them, ending in CRLF.
  std::string canonical;
  // "h=" and the names, one for each selected field in message order.
  std::string tagList;
};

// `headerBlock` runs from the first field up to the empty line. `names` is a comma list; none or an empty one selects
// the default names.
DkimCanonicalHeaders DkimCanonicalizeHeaders(std::string_view headerBlock, bool relaxed,
                                             std::optional<std::string_view> names);

// The base64 digest of the canonical body, which starts at `bodyOffset` of the message; CALG_SHA1 or CALG_SHA_256.
// Empty when the platform's hash fails.
std::string DkimBodyHash(std::string_view message, size_t bodyOffset, bool relaxed, ALG_ID algorithm);
// The digest of zero octets.
std::string DkimEmptyBodyHash(ALG_ID algorithm);

// Inserts a canonical field so that fields of one name are covered from the bottom of the block upwards
// (section 5.4.2) while h= keeps their message order.
void DkimAddSignedHeader(std::vector<std::string>& fields, std::string_view name, std::string_view canonicalField);

// One field unfolded, stripped at both ends and ended with CRLF.
std::string DkimRelaxHeaderValue(std::string_view field);
// Runs of SP and TAB become one SP, and vanish before a line end or the end.
std::string CollapseWhitespace(std::string_view text);

// "  h=..." and "  b=..." folded into lines of about 76 characters; continuation lines begin with four spaces.
std::string FoldTagList(std::string_view text);
std::string FoldSignatureValue(std::string_view text);
