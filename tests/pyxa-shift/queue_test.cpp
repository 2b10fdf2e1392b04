// The shift queue's values: text forms, truthiness and local times.
#include "pyxa-shift/queue.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace json = boost::json;
using namespace pyxa::shift;

// TZ is set and tzset rereads it, so every expected local time below comes out at +05:00.
TEST(QueueValues, TextFormsAndTimes) {
  setenv("TZ", "Asia/Yekaterinburg", 1);
  tzset();
  // textForm and isTruthy match JavaScript's string conversion and truthiness. Arrays join with
  // commas and an object reads [object Object]. Here only 0, false and the empty string are false,
  // while a blank string is true.
  struct Case {
    const char* label;
    const char* value;
    const char* text;
    bool truthy;
  } cases[] = {
      {"number", "42", "42", true},  {"zero", "0", "0", false},          {"false", "false", "false", false},
      {"empty", "\"\"", "", false},  {"blank", "\"  \"", "  ", true},    {"float", "1.5", "1.5", true},
      {"array", "[1,\"a\"]", "1,a", true}, {"object", "{}", "[object Object]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json::value v = json::parse(c.value);
    EXPECT_EQ(textForm(v), c.text);
    EXPECT_EQ(isTruthy(v), c.truthy);
  }

  // localTime: only forms that name an instant; the rest is refused here,
  // never left to the database's own reading of dates.
  struct TimeCase {
    const char* label;
    const char* value;  // JSON
    const char* expected;  // nullptr: refused
  } times[] = {
      {"ISO in UTC", R"("2026-05-04T06:30:00.000Z")", "2026-05-04T11:30:00.000+05:00"},
      {"ISO with offset", R"("2026-05-04T08:30:00+02:00")", "2026-05-04T11:30:00.000+05:00"},
      {"ISO without zone is local", R"("2026-05-04T11:30")", "2026-05-04T11:30:00.000+05:00"},
      {"space for T", R"("2026-05-04 06:30:00Z")", "2026-05-04T11:30:00.000+05:00"},
      {"milliseconds", "1777876200000", "2026-05-04T11:30:00.000+05:00"},
      {"fractional milliseconds", "1777876200000.9", "2026-05-04T11:30:00.000+05:00"},
      {"before the epoch", "-1", "1970-01-01T04:59:59.999+05:00"},
      {"not a time", R"("not a time")", nullptr},
      {"infinity", R"("infinity")", nullptr},
      {"-infinity", R"("-infinity")", nullptr},
      {"epoch", R"("epoch")", nullptr},
      {"now", R"("now")", nullptr},
      {"date in words", R"("May 4 2026")", nullptr},
      {"date alone", R"("2026-05-04")", nullptr},
      {"milliseconds as text", R"("1777876200000")", nullptr},
      {"impossible day", R"("2026-02-30T10:00:00Z")", nullptr},
      {"the range's last instant", "8.64e15", "275760-09-13T05:00:00.000+05:00"},
      {"beyond the range", "8640000000000001", nullptr},
      {"boolean", "true", nullptr},
      {"array", R"(["2026-05-04T06:30:00Z"])", nullptr},
  };
  // Accepted forms are ISO text with Z, with an offset, or with no zone (read as local), using T
  // or a space. JSON numbers count as epoch milliseconds with the fraction dropped, so -1 is
  // 04:59:59.999 local. Numbers up to 8.64e15 pass and one more is refused. Digit text, a date
  // alone and words are refused.
  for (const auto& c : times) {
    SCOPED_TRACE(c.label);
    auto got = localTimeParameter(json::parse(c.value));
    if (c.expected) {
      EXPECT_EQ(got, std::optional<std::string>(c.expected));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}
