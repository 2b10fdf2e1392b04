// The sign-in lock's growth.
#include "pyxa-shift/auth.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace pyxa::shift;

TEST(LockDuration, DoublesAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* label;
    std::int64_t count, maxFailed, base, expected;
  } cases[] = {
      {"5th failure", 5, 5, 5, 5000},        {"6th failure", 6, 5, 5, 10000},
      {"7th failure", 7, 5, 5, 20000},       {"8th failure", 8, 5, 5, 40000},
      {"far beyond saturates", 5 + 200, 5, 5, kMax}, {"count near max", kMax, 5, 5, kMax},
      {"huge base saturates", 5, 5, kMax / 10, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(lockDurationMs(c.count, c.maxFailed, c.base), c.expected);
  }
}
