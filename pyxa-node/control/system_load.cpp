/*
 * Builds the machine's load record: processor use is the busy share of the time between two
 * processor samples, and memory use comes from total and free bytes, each given as a one-decimal
 * percentage held within 0 to 100. readSystemLoad reads the platform figures and passes them to
 * makeSystemLoad together with a file-scope previous sample. Because of that, the first reading
 * reports a null cpuPct and each later one covers the time since the reading before it.
 */
#include "pyxa-node/control/system_load.hpp"

#include <cmath>

namespace json = boost::json;

namespace pyxa::node {

namespace {

// Adds 0.5 and floors, so 12.5 gives 13 and 12.49 gives 12.
long long roundHalfUp(double v) { return static_cast<long long>(std::floor(v + 0.5)); }

// The process-wide previous processor sample, shared by every reading.
std::optional<CpuSample> g_previousSample;

}  // namespace

double onePlaceClamped(double fraction) {
  // Example: a fraction of 0.12345 gives 123.45, which rounds to 123 and divides to 12.3.
  double pct = static_cast<double>(roundHalfUp(fraction * 1000)) / 10;
  if (pct < 0) return 0;
  if (pct > 100) return 100;
  return pct;
}

json::object makeSystemLoad(std::optional<CpuSample>& previous, const CpuSample& current, std::uint64_t totalBytes,
                            std::uint64_t freeBytes) {
  json::object load;
  // A total that has not grown (on the first reading, or when the counters went back) gives a null
  // cpuPct instead of dividing by zero or by a negative span.
  if (previous && current.total > previous->total) {
    // Example: idle grew by 300 while the total grew by 400, so busy is 1 − 0.75 = 0.25, which is
    // reported as 25.0.
    const double busy = 1 - (current.idle - previous->idle) / (current.total - previous->total);
    load["cpuPct"] = onePlaceClamped(busy);
  } else {
    load["cpuPct"] = nullptr;
  }
  previous = current;
  if (totalBytes > 0) {
    const double total = static_cast<double>(totalBytes);
    // Free bytes at or above the total count as nothing used, so the unsigned subtraction cannot
    // wrap.
    const double used = freeBytes < totalBytes ? static_cast<double>(totalBytes - freeBytes) : 0.0;
    load["ramPct"] = onePlaceClamped(used / total);
    // Megabytes of 1048576 bytes each, rounded half up.
    load["ramUsedMb"] = roundHalfUp(used / 1048576);
    load["ramTotalMb"] = roundHalfUp(total / 1048576);
  } else {
    load["ramPct"] = nullptr;
    load["ramUsedMb"] = nullptr;
    load["ramTotalMb"] = nullptr;
  }
  return load;
}

json::object readSystemLoad() {
  const platform::MemoryFigures memory = platform::memoryFigures();
  std::optional<CpuSample> sample = platform::cpuTimes();
  if (!sample) {
    // No processor figures: this reading has no cpuPct and the previous sample stays.
    std::optional<CpuSample> none;
    // The empty local receives the placeholder sample that makeSystemLoad stores, so
    // g_previousSample is not touched.
    json::object load = makeSystemLoad(none, CpuSample{}, memory.totalBytes, memory.freeBytes);
    return load;
  }
  return makeSystemLoad(g_previousSample, *sample, memory.totalBytes, memory.freeBytes);
}

}  // namespace pyxa::node
