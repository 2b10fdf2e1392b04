/*
 * Checks makeSystemLoad against a table of readings: each case passes an optional previous CPU
 * sample, the current sample and total and free memory in bytes, and compares the serialized JSON
 * with the expected text. After every call the loop also checks that the current sample was stored
 * into the previous slot.
 */
#include "pyxa-node/control/system_load.hpp"

#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace pyxa::node;

namespace {

TEST(SystemLoad, Rules) {
  // The expectations treat a sample's first member as idle time. From {100,400} to {400,1400} idle
  // grows by 300 out of 1000, so cpuPct is 70. For memory, 1 MiB used of 3 MiB gives 33.3.
  struct Case {
    const char* label;
    std::optional<CpuSample> previous;
    CpuSample current;
    std::uint64_t total, free;
    const char* expected;
  } cases[] = {
      {"first reading has no cpu", std::nullopt, {100, 400}, 1048576ull * 1000, 1048576ull * 750,
       R"({"cpuPct":null,"ramPct":25,"ramUsedMb":250,"ramTotalMb":1000})"},
      {"busy share with one decimal", CpuSample{100, 400}, {400, 1400}, 1048576ull * 3, 1048576ull * 2,
       R"({"cpuPct":70,"ramPct":33.3,"ramUsedMb":1,"ramTotalMb":3})"},
      {"half rounds up (1/16 = 6.25 %)", CpuSample{0, 0}, {15, 16}, 16, 15,
       R"({"cpuPct":6.3,"ramPct":6.3,"ramUsedMb":0,"ramTotalMb":0})"},
      {"total not grown gives null", CpuSample{10, 100}, {10, 100}, 1048576, 0,
       R"({"cpuPct":null,"ramPct":100,"ramUsedMb":1,"ramTotalMb":1})"},
      {"total memory 0 gives nulls", CpuSample{0, 100}, {0, 200}, 0, 0,
       R"({"cpuPct":100,"ramPct":null,"ramUsedMb":null,"ramTotalMb":null})"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<CpuSample> previous = c.previous;
    EXPECT_EQ(pyxa::json_text::serialize(makeSystemLoad(previous, c.current, c.total, c.free)), c.expected);
    ASSERT_TRUE(previous.has_value());  // the new sample replaces the previous one in every case
    EXPECT_EQ(previous->total, c.current.total);
  }
}

}  // namespace
