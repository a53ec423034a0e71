#include "foundation/date_text.h"

#include <array>
#include <cstdlib>

#include "foundation/format.h"

namespace {

// The names are part of the format, so no locale has a say in them.
constexpr std::array kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

LONG CurrentZoneBias() {
  TIME_ZONE_INFORMATION zone{};
  switch (GetTimeZoneInformation(&zone)) {
    case TIME_ZONE_ID_STANDARD: return zone.Bias + zone.StandardBias;
    case TIME_ZONE_ID_DAYLIGHT: return zone.Bias + zone.DaylightBias;
    default: return zone.Bias;
  }
}

std::string FormatRfc822Date() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return FormatRfc822Date(now, CurrentZoneBias());
}

std::string FormatRfc822Date(const SYSTEMTIME& localTime, LONG biasMinutes) {
  const int offset = std::abs(biasMinutes);
  return FormatString("%s, %d %s %04d %02d:%02d:%02d %c%02d%02d", kDayNames.at(localTime.wDayOfWeek), localTime.wDay,
                      kMonthNames.at(localTime.wMonth - 1), localTime.wYear, localTime.wHour, localTime.wMinute,
                      localTime.wSecond, biasMinutes > 0 ? '-' : '+', offset / 60, offset % 60);
}
