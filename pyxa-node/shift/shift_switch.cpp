/*
 * Decides whether workstations are redirected to the shift service and builds the redirect
 * address. shouldUseShift checks, in order, a future planned window, a resuming link and a live
 * connection. Only for a lost connection does it compare the outage with the threshold.
 * shiftLocation rebuilds the request's query through common/form, forcing planned=1 when asked.
 */
#include "pyxa-node/shift/shift_switch.hpp"

#include "common/form.hpp"
#include "common/time.hpp"

#include <cmath>

namespace pyxa::node {

bool outageReachedThreshold(std::int64_t sinceMs, std::int64_t nowMs, double thresholdMs) {
  return static_cast<double>(nowMs - sinceMs) >= thresholdMs;  // false for NaN
}

bool shouldUseShift(const ShiftInputs& in) {
  if (in.plannedUntilMs > in.nowMs) return true;
  if (in.resuming) return true;
  if (in.connected) return false;
  return outageReachedThreshold(in.disconnectedSinceMs, in.nowMs, in.thresholdMs);
}

std::string shiftLocation(std::string_view shiftAddress, std::string_view target, bool planned) {
  while (!shiftAddress.empty() && shiftAddress.back() == '/') shiftAddress.remove_suffix(1);
  const std::size_t q = target.find('?');
  form::FormPairs pairs = form::parseForm(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));
  if (planned) {
    bool seen = false;
    // The first "planned" pair keeps its place with value "1" and later ones are erased, so
    // "planned=0&a=1&planned=2" becomes "planned=1&a=1".
    for (auto it = pairs.begin(); it != pairs.end();) {
      if (it->first != "planned") {
        ++it;
      } else if (!seen) {
        it->second.assign(1, '1');  // assign(const char*) trips a GCC 12 -Wrestrict false positive
        seen = true;
        ++it;
      } else {
        it = pairs.erase(it);
      }
    }
    if (!seen) pairs.emplace_back("planned", "1");
  }
  std::string query = form::serializeForm(pairs);
  std::string location(shiftAddress);
  location += '/';
  if (!query.empty()) {
    location += '?';
    location += query;
  }
  return location;
}

}  // namespace pyxa::node
