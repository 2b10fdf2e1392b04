// Shift switching: when workstations go to the shift service instead of being
// forwarded, and where they are sent. Pure functions; the data client owns the
// state they are asked about and the drain check.
#pragma once

#include "pyxa-node/config.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace pyxa::node {

// Everything the decision looks at, read by the caller at one moment.
struct ShiftInputs {
  std::int64_t nowMs = 0;              // ms since epoch
  std::int64_t plannedUntilMs = 0;     // end of a planned window, 0 for none
  bool resuming = false;               // link back, queue not yet confirmed collected
  bool connected = false;              // data channel up
  std::int64_t disconnectedSinceMs = 0;  // ms since epoch; meaningful while not connected
  double thresholdMs = static_cast<double>(DEFAULT_SHIFT_SWITCH_THRESHOLD_MS);  // NaN never switches
};

// True when workstations are to be sent to the shift service now.
bool shouldUseShift(const ShiftInputs& in);

// True when an outage from `sinceMs` to `nowMs` lasted at least `thresholdMs`
// (false for a NaN threshold).
bool outageReachedThreshold(std::int64_t sinceMs, std::int64_t nowMs, double thresholdMs);

// The redirect target for request target `target`: `shiftAddress` without its
// trailing "/", one "/", then the request's query re-encoded, with
// `planned=1` set when `planned` is true. The request's path is dropped.
std::string shiftLocation(std::string_view shiftAddress, std::string_view target, bool planned);

// Texts of the shift answers.
inline constexpr std::string_view SHIFT_NOT_CONFIGURED_TEXT =
    "Pyxa Node: нет связи с Pyxa Server, аварийный адрес Pyxa Shift не настроен";
inline constexpr std::string_view SHIFT_ONLY_GET_TEXT =
    "Pyxa Node: нет связи с Pyxa Server — для аварийных действий откройте Pyxa Shift напрямую";
inline constexpr std::string_view SHIFT_REDIRECT_TEXT_PREFIX = "Pyxa Server недоступна — аварийный режим: ";

// The drain check's statement on the local pool.
inline constexpr std::string_view SHIFT_QUEUE_WAITING_SQL =
    "SELECT count(*)::int AS n FROM shift_queue WHERE processed_at IS NULL";

}  // namespace pyxa::node
