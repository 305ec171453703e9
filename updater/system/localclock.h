// The wall clock as the user reads it, in the local time zone, to the millisecond: for the
// log's time stamps, which the user and the maker's support compare with what they saw.
#pragma once

namespace pelmora {

struct LocalTime {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int utcOffsetMinutes = 0;  // east of UTC: +480 in China
};

LocalTime localNow();

}  // namespace pelmora
