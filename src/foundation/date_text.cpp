#include "foundation/date_text.h"

#include <array>
#include <atomic>
#include <cstdint>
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
  // The system works the zone out afresh on every call for the local time and for the bias, each time a call into it
  // and a look at the zone's files; every message asks twice. The bias is asked once a minute, and the local time is
  // the system's clock less it, so the two always agree.
  constexpr int64_t kTicksPerMinute = 60LL * 10'000'000;
  static std::atomic<uint64_t> minuteAndBias{~0ULL};
  FILETIME utc;
  GetSystemTimeAsFileTime(&utc);
  const auto ticks = static_cast<int64_t>(static_cast<uint64_t>(utc.dwHighDateTime) << 32 | utc.dwLowDateTime);
  const auto minute = static_cast<uint64_t>(ticks / kTicksPerMinute);
  uint64_t cached = minuteAndBias.load(std::memory_order_relaxed);
  if (cached >> 16 != minute) {
    cached = minute << 16 | static_cast<uint16_t>(static_cast<int16_t>(CurrentZoneBias()));
    minuteAndBias.store(cached, std::memory_order_relaxed);
  }
  const LONG bias = static_cast<int16_t>(static_cast<uint16_t>(cached & 0xFFFF));
  const auto local = static_cast<uint64_t>(ticks - bias * kTicksPerMinute);
  const FILETIME localTicks{static_cast<DWORD>(local), static_cast<DWORD>(local >> 32)};
  SYSTEMTIME now;
  if (!FileTimeToSystemTime(&localTicks, &now)) GetLocalTime(&now);
  return FormatRfc822Date(now, bias);
}

std::string FormatRfc822Date(const SYSTEMTIME& localTime, LONG biasMinutes) {
  // "%s, %d %s %04d %02d:%02d:%02d %c%02d%02d", written out: every message and every Received line has one.
  const auto offset = static_cast<uint64_t>(std::abs(biasMinutes));
  std::string text = kDayNames.at(localTime.wDayOfWeek);
  text += ", ";
  AppendDecimal(text, localTime.wDay);
  text += ' ';
  text += kMonthNames.at(localTime.wMonth - 1);
  text += ' ';
  AppendDecimal(text, localTime.wYear, 4);
  text += ' ';
  AppendDecimal(text, localTime.wHour, 2);
  text += ':';
  AppendDecimal(text, localTime.wMinute, 2);
  text += ':';
  AppendDecimal(text, localTime.wSecond, 2);
  text += biasMinutes > 0 ? " -" : " +";
  AppendDecimal(text, offset / 60, 2);
  AppendDecimal(text, offset % 60, 2);
  return text;
}
