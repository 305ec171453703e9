#include <windows.h>

#include "system/localclock.h"

namespace pelmora {

LocalTime localNow() {
  // The local time and its offset from one reading of the clock: the offset is the difference,
  // daylight saving time included, whatever the zone's rules.
  FILETIME utc{}, local{};
  ::GetSystemTimeAsFileTime(&utc);
  SYSTEMTIME universal{}, now{};
  if (!::FileTimeToSystemTime(&utc, &universal) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &universal, &now) ||
      !::SystemTimeToFileTime(&now, &local)) {
    ::GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
            now.wMilliseconds, 0};
  }
  const auto ticks = [](const FILETIME& t) {
    return static_cast<long long>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                  t.dwLowDateTime);
  };
  // FILETIME counts 100 ns; the offset is whole minutes (the local reading lost the part of a
  // millisecond, so the difference is rounded).
  const long long difference = ticks(local) - ticks(utc);
  constexpr long long kMinute = 600000000LL, kHalf = kMinute / 2;
  const long long offsetMinutes = (difference + (difference >= 0 ? kHalf : -kHalf)) / kMinute;
  return {now.wYear,   now.wMonth,  now.wDay,          now.wHour,
          now.wMinute, now.wSecond, now.wMilliseconds, static_cast<int>(offsetMinutes)};
}

}  // namespace pelmora
