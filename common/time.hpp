// Clock readings, their ISO 8601 text, and calendar fields as epoch seconds.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace pyxa::timeutil {

// Milliseconds since the Unix epoch, wall clock.
std::int64_t nowMs();
// `ms` since the epoch as whole seconds (rounded down) and the milliseconds past them.
struct SecondsAndMillis {
  std::int64_t seconds;
  int millis;
};
inline SecondsAndMillis splitMs(std::int64_t ms) {
  const auto millis = static_cast<int>(ms % 1000);
  if (millis < 0) return {ms / 1000 - 1, millis + 1000};
  return {ms / 1000, millis};
}
// "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 characters) for `ms` since the epoch, in UTC.
std::string isoUtc(std::int64_t ms);
inline std::string isoUtcNow() { return isoUtc(nowMs()); }
// ms since the epoch of an ISO 8601 date or date-time text ("2026-03-01",
// "2026-03-01T10:00:00.000Z", "...+03:00", or without a zone as local time);
// nullopt for anything else.
std::optional<std::int64_t> parseIsoTime(std::string_view text);

// The calendar fields of `seconds` since the epoch in UTC, or in this
// computer's zone; nullopt when the C library cannot break it down.
std::optional<std::tm> utcFields(std::int64_t seconds);
std::optional<std::tm> localFields(std::int64_t seconds);

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day);

// Seconds since the epoch of a UTC wall-clock time.
inline std::int64_t utcToEpoch(int year, int month, int day, int hour, int minute, int second) {
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

// Seconds since the epoch of a wall-clock time in this computer's zone
// (daylight saving decided by the zone's rules); nullopt when the C library
// cannot place it. A time that the zone shows twice (the hour repeated when
// summer time ends) is the earlier of its two instants.
std::optional<std::int64_t> localInstant(std::int64_t year, int month, int day, int hour, int minute, int second);
// The same with -1 when the time cannot be placed.
inline std::int64_t localToEpoch(int year, int month, int day, int hour, int minute, int second) {
  return localInstant(year, month, day, hour, minute, second).value_or(-1);
}

}  // namespace pyxa::timeutil
