// Percent encoding (RFC 3986, section 2.1) for identifiers and form values.
#pragma once

#include <string>
#include <string_view>

// Writes every byte but ASCII letters, digits and `extraSafe` as '%' and two lowercase hexadecimal digits.
// An `extraSafe` that holds a '%' is ignored as a whole.
std::string PercentEncode(std::string_view text, std::string_view extraSafe = {});
