/*
 * Turns calendar fields into seconds since the epoch: daysFromCivil counts days by plain
 * arithmetic for UTC, while localToEpoch leaves the zone and daylight saving to the C library's
 * mktime.
 */
#include "pyxa-shift/detail/civil_time.hpp"

#include <ctime>

namespace pyxa::shift::detail {

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the previous year, so the leap day ends the shifted year;
  // 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and the result 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t localToEpoch(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // With -1, mktime decides itself whether daylight saving applies at that time.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

}  // namespace pyxa::shift::detail
