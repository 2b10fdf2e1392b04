/*
 * Table tests for the decision to switch to the shift site, and for the redirect address built for
 * it.
 */
#include "pyxa-node/shift/shift_switch.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace pyxa::node {
namespace {

// ShiftInputs are given in this order: the current time, the end of a planned window, a resuming
// flag, a connected flag, when the link went down, and the threshold in milliseconds. The window
// counts only while its end lies after now. Being down for exactly the threshold switches, and a
// NaN threshold never does. An open window wins over all the other inputs.
TEST(ShiftDecision, FirstMatchingRuleWins) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::int64_t now = 1'000'000'000;
  struct Case {
    const char* label;
    ShiftInputs in;
    bool expected;
  } cases[] = {
      {"connected, nothing else", {now, 0, false, true, 0, 60000}, false},
      {"planned window open while connected", {now, now + 1, false, true, 0, 60000}, true},
      {"planned window just ended", {now, now, false, true, 0, 60000}, false},
      {"resuming while connected", {now, 0, true, true, 0, 60000}, true},
      {"down 59 s", {now, 0, false, false, now - 59'000, 60000}, false},
      {"down exactly 60 s", {now, 0, false, false, now - 60'000, 60000}, true},
      {"down long, NaN threshold never switches", {now, 0, false, false, now - 10'000'000, nan}, false},
      {"threshold 0 switches at once", {now, 0, false, false, now, 0}, true},
      {"planned window beats NaN threshold", {now, now + 5, false, false, now, nan}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(shouldUseShift(c.in), c.expected);
  }
}

// Only the query of the target survives, and it is re-encoded by form rules. %20 becomes +, and a
// stray or invalid % becomes %25. Escapes of unreserved letters are decoded, while ~ and ! are
// escaped. Empty pairs are dropped, and the first = splits a pair. Invalid UTF-8 becomes the
// escaped replacement character. Trailing slashes of the address collapse to one. When planned is
// set, any existing planned pairs are removed and planned=1 is added last.
TEST(ShiftLocation, QueryReencodedByFormRules) {
  struct Case {
    const char* address;
    const char* target;
    bool planned;
    const char* expected;
  } cases[] = {
      {"https://127.0.0.1:3200", "/orders/17?id=5", false, "https://127.0.0.1:3200/?id=5"},
      {"https://127.0.0.1:3200", "/orders/17?id=5", true, "https://127.0.0.1:3200/?id=5&planned=1"},
      {"https://127.0.0.1:3200", "/", false, "https://127.0.0.1:3200/"},
      {"https://127.0.0.1:3200", "/", true, "https://127.0.0.1:3200/?planned=1"},
      {"https://127.0.0.1:3200//", "/x?a=1", false, "https://127.0.0.1:3200/?a=1"},
      {"https://h/", "/?flag", false, "https://h/?flag="},
      {"https://h", "/?a=b%20c", false, "https://h/?a=b+c"},
      {"https://h", "/?a=b+c", false, "https://h/?a=b+c"},
      {"https://h", "/?a=%2B", false, "https://h/?a=%2B"},
      {"https://h", "/?a=100%", false, "https://h/?a=100%25"},
      {"https://h", "/?a=%zz&b=%4", false, "https://h/?a=%25zz&b=%254"},
      {"https://h", "/?a=%41%7e", false, "https://h/?a=A%7E"},
      {"https://h", "/?&&a=1&&b=2&", false, "https://h/?a=1&b=2"},
      {"https://h", "/?", false, "https://h/"},
      {"https://h", "/?&&", true, "https://h/?planned=1"},
      {"https://h", "/?=x", false, "https://h/?=x"},
      {"https://h", "/?a==b", false, "https://h/?a=%3Db"},
      {"https://h", "/?name=\xD0\xB8\xD0\xB2", false, "https://h/?name=%D0%B8%D0%B2"},
      {"https://h", "/?name=%D0%B8", false, "https://h/?name=%D0%B8"},
      {"https://h", "/?bad=%FF", false, "https://h/?bad=%EF%BF%BD"},
      {"https://h", "/?bad=\xC3", false, "https://h/?bad=%EF%BF%BD"},
      {"https://h", "/?x=*-._~!", false, "https://h/?x=*-._%7E%21"},
      {"https://h", "/?planned=0&id=2&planned=7", true, "https://h/?planned=1&id=2"},
      {"https://h", "/?planned=0&id=2&planned=7", false, "https://h/?planned=0&id=2&planned=7"},
      {"https://h", "/?id=1?x=2", false, "https://h/?id=1%3Fx%3D2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(shiftLocation(c.address, c.target, c.planned), c.expected);
  }
}

}  // namespace
}  // namespace pyxa::node
