// The sign-in lock's growth.
#include "pyxa-shift/auth.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace pyxa::shift;

TEST(LockDuration, DoublesUpToOneHour) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Each case expects the lock in milliseconds: base seconds times 1000, doubled once for each
  // failure past maxFailed. Count 14 gives 5000 · 2^9 = 2,560,000. Count 15 would give 5,120,000,
  // which is over the one-hour cap, so the cap comes back. A base of 3600 reaches the cap exactly.
  struct Case {
    const char* label;
    std::int64_t count, maxFailed, base, expected;
  } cases[] = {
      {"below the limit", 3, 5, 5, 5000},
      {"5th failure", 5, 5, 5, 5000},
      {"6th failure", 6, 5, 5, 10000},
      {"7th failure", 7, 5, 5, 20000},
      {"8th failure", 8, 5, 5, 40000},
      {"10th lock", 14, 5, 5, 2560000},
      {"11th lock capped", 15, 5, 5, MAX_LOCK_MS},
      {"far beyond", 5 + 200, 5, 5, MAX_LOCK_MS},
      {"count near max", kMax, 5, 5, MAX_LOCK_MS},
      {"huge base", 5, 5, kMax / 10, MAX_LOCK_MS},
      {"base of exactly an hour", 5, 5, 3600, MAX_LOCK_MS},
      {"no base", 9, 5, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(lockDurationMs(c.count, c.maxFailed, c.base), c.expected);
  }
}
