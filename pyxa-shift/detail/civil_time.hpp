// Calendar fields to seconds since the epoch, in UTC or in local time.
#pragma once

#include <cstdint>

namespace pyxa::shift::detail {

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day);

// Seconds since the epoch of a UTC wall-clock time.
inline std::int64_t utcToEpoch(int year, int month, int day, int hour, int minute, int second) {
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

// Seconds since the epoch of a wall-clock time in this computer's zone.
std::int64_t localToEpoch(int year, int month, int day, int hour, int minute, int second);

}  // namespace pyxa::shift::detail
