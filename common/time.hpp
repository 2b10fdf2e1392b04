// Clock readings and their ISO 8601 text.
#pragma once

#include <cstdint>
#include <string>

namespace pyxa::timeutil {

// Milliseconds since the Unix epoch, wall clock.
std::int64_t nowMs();
// "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 characters) for `ms` since the epoch, in UTC.
std::string isoUtc(std::int64_t ms);
inline std::string isoUtcNow() { return isoUtc(nowMs()); }

}  // namespace pyxa::timeutil
