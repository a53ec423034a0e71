// Dates as mail headers write them (RFC 5322, section 3.3): "Sat, 5 Dec 2026 14:05:09 +0100".
#pragma once

#include <string>

#include "idl/platform.h"

// UTC minus local time in minutes, daylight saving included while it is in effect.
LONG CurrentZoneBias();

// The current local time.
std::string FormatRfc822Date();

// `biasMinutes` is UTC minus local time, as Windows counts it: -60 for "+0100".
std::string FormatRfc822Date(const SYSTEMTIME& localTime, LONG biasMinutes);
