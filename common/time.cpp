/*
 * Converts between epoch milliseconds, calendar fields and ISO 8601 text. utcFields and
 * localFields wrap the reentrant C breakdown functions, and isoUtc formats through utcFields.
 * parseIsoTime checks the text by hand. It reckons zoned and date-only inputs through
 * daysFromCivil and local times with no zone through localToEpoch. localInstant builds on mktime
 * and uses offsetAt to pick the earlier instant when a wall time occurs twice.
 */
#include "common/time.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace pyxa::timeutil {

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::tm> utcFields(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
#ifdef _WIN32
  if (gmtime_s(&tm, &t) != 0) return std::nullopt;
#else
  if (!gmtime_r(&t, &tm)) return std::nullopt;
#endif
  return tm;
}

std::optional<std::tm> localFields(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
#ifdef _WIN32
  if (localtime_s(&tm, &t) != 0) return std::nullopt;
#else
  if (!localtime_r(&t, &tm)) return std::nullopt;
#endif
  return tm;
}

std::string isoUtc(std::int64_t ms) {
  const auto [seconds, millis] = timeutil::splitMs(ms);
  // An instant the C library cannot break down is printed from a zeroed tm rather than reported as
  // a failure.
  const std::tm tm = utcFields(seconds).value_or(std::tm{});
  char out[80];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return out;
}

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Returns false when fewer than n characters remain, so callers may probe past the end of s.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::int64_t> parseIsoTime(std::string_view s) {
  int year, month, day;
  // The text must begin with exactly "YYYY-MM-DD". The four-digit check guarantees s[4] exists,
  // and the size check guarantees the rest.
  if (!digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return std::nullopt;
  static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February gets its 29th day only in leap years: 2024-02-29 passes and 2023-02-29 fails.
  if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] + (month == 2 && leap(year) ? 1 : 0))
    return std::nullopt;
  const std::int64_t dayMs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400000;
  if (s.size() == 10) return dayMs;  // a date alone is UTC midnight

  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  int hour, minute, second = 0, millis = 0;
  std::size_t pos = 11;
  if (!digits(s, pos, 2, hour) || pos + 2 >= s.size() || s[pos + 2] != ':' || !digits(s, pos + 3, 2, minute))
    return std::nullopt;
  pos += 5;
  if (pos < s.size() && s[pos] == ':') {
    if (!digits(s, pos + 1, 2, second)) return std::nullopt;
    pos += 3;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      std::size_t start = pos;
      // Fraction digits are worth 100, 10 and 1 ms. Later digits get a scale of 0 and are dropped,
      // so ".1239" gives 123.
      int scale = 100;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        millis += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) return std::nullopt;
    }
  }
  // Hour 24 is accepted only as 24:00:00 with no fraction, which then adds a full day through
  // clockMs.
  if (hour > 24 || minute > 59 || second > 59 || (hour == 24 && (minute || second || millis))) return std::nullopt;
  const std::int64_t clockMs = ((hour * 60LL + minute) * 60 + second) * 1000 + millis;

  // localToEpoch places the local time to the whole second, and the milliseconds are added back
  // afterwards.
  if (pos == s.size()) {  // no zone: the machine's local time
    const std::int64_t t = localToEpoch(year, month, day, hour, minute, second);
    if (t == -1) return std::nullopt;
    return t * 1000 + millis;
  }
  std::int64_t offsetMs = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The offset may be written "+03:00" or "+0300". The colon form takes six characters and the
    // other takes five.
    const bool colon = pos + 3 < s.size() && s[pos + 3] == ':';
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + (colon ? 4 : 3), 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // A positive offset means the local clock runs ahead of UTC, so the offset is subtracted:
    // 10:00+03:00 becomes 07:00Z.
    offsetMs = (oh * 60LL + om) * 60000 * (s[pos] == '-' ? -1 : 1);
    pos += colon ? 6 : 5;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return dayMs + clockMs - offsetMs;
}

// Moves the start of the year to March, so the leap day falls at the end. An era is a 400-year
// cycle of 146097 days, floored for negative years. For 1970-01-01: y=1969, era 4, yoe 369, doy
// 306, doe 135080, and 4*146097+135080-719468 = 0.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

namespace {

// The zone's offset from UTC at instant `t` (seconds); nullopt when the C
// library cannot break the instant down.
std::optional<std::int64_t> offsetAt(std::time_t t) {
  const std::optional<std::tm> fields = localFields(t);
  if (!fields) return std::nullopt;
  const std::tm& tm = *fields;
  // The local fields read as if they were UTC, minus the true instant, give the zone's offset: a
  // zone three hours east of UTC gives +10800.
  return utcToEpoch(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec) -
         static_cast<std::int64_t>(t);
}

}  // namespace

std::optional<std::int64_t> localInstant(std::int64_t year, int month, int day, int hour, int minute, int second) {
  // Bounds the year so that year - 1900 fits in tm_year's int.
  if (year < -2'000'000'000 || year > 2'000'000'000) return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // tm_isdst = -1 lets mktime decide daylight saving from the zone's rules.
  tm.tm_isdst = -1;
  tm.tm_wday = -1;  // stays -1 when mktime fails
  const std::time_t chosen = std::mktime(&tm);
  // A negative tm_wday means mktime failed. Its return value of -1 is not used as the test because
  // -1 is also a valid instant.
  if (tm.tm_wday < 0) return std::nullopt;
  // In a repeated stretch mktime may take either reading. The offset in force
  // a day before the wall time names the reading before the change: when that
  // reading is an earlier instant that shows the same wall time, it wins.
  const std::int64_t wall = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                            hour * 3600 + minute * 60 + second;
  const auto before = offsetAt(static_cast<std::time_t>(wall - 86400));
  if (before) {
    // For example, where clocks fall back from 03:00 to 02:00, the offset a day before 02:30 is
    // the summer one. The wall time minus that offset is the first 02:30, and it is returned when
    // mktime chose the second.
    const std::int64_t earlier = wall - *before;
    if (earlier < static_cast<std::int64_t>(chosen) && offsetAt(static_cast<std::time_t>(earlier)) == *before) {
      return earlier;
    }
  }
  return static_cast<std::int64_t>(chosen);
}

}  // namespace pyxa::timeutil
