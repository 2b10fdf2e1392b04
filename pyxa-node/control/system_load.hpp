// The machine's load as the control channel reports it: processor use since
// the previous reading and physical memory in use.
#pragma once

#include "platform/platform.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>

namespace pyxa::node {

// Processor times summed over all logical processors (any unit, the same
// for both), as the platform layer reads them.
using CpuSample = platform::CpuTimes;

// `x` per cent with one decimal: x times 1000 rounded half up, divided by 10,
// held within 0 to 100.
double onePlaceClamped(double fraction);

// The `systemLoad` record {cpuPct, ramPct, ramUsedMb, ramTotalMb} from two
// processor samples and the memory figures in bytes. `previous` is replaced
// by `current` in every case.
boost::json::object makeSystemLoad(std::optional<CpuSample>& previous, const CpuSample& current,
                                   std::uint64_t totalBytes, std::uint64_t freeBytes);

// One reading of this machine, against the process-wide previous sample.
boost::json::object readSystemLoad();

}  // namespace pyxa::node
