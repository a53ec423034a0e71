// E-mail addresses with characters outside ASCII, to and from their "xn--" form (RFC 3490, RFC 3492).
//
// The local part and the domain are treated alike, label by label, and each loses one trailing full stop. Nothing is
// normalised or checked, and a label that cannot be converted stays as it was written, in UTF-8 on the narrow side.
#pragma once

#include <string>
#include <string_view>

#include "idl/platform.h"

// `codePage` is that of the argument.
std::string EncodeIdnAddress(std::string_view address, UINT codePage);
std::string IdnToAsciiAddress(std::wstring_view address);
std::string IdnToAsciiDomain(std::wstring_view domain);

// `codePage` is that of the result.
std::string DecodeIdnAddress(std::string_view address, UINT codePage);
std::wstring IdnToUnicodeAddress(std::string_view address);
std::wstring IdnToUnicodeDomain(std::string_view domain);
