/*
 * Tests how `appendValue` turns a PostgreSQL text-format value into JSON according to its type
 * OID, and how `commandRowCount` reads a row count from a command tag. Each case sets `TZ` first,
 * because timestamps without a zone and dates are read as local time.
 */
#include "pg/values.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace pyxa::pg {
namespace {

// Worked example: at UTC+5, "2026-05-04 10:00:00" becomes 05:00Z, and the date 2026-05-04 becomes
// local midnight, 19:00Z the day before. int8 and numeric become JSON strings, since
// 9007199254740993 lies past 2^53, the exact range of a double. NaN and infinity become null.
// Arrays keep their nesting, drop a "[0:1]=" bounds prefix, map NULL to null and convert each
// element by the element type.
TEST(ValueTable, ConvertsByType) {
  struct Case {
    const char* label;
    const char* text;
    unsigned oid;
    const char* json;
    // This default zone has no summer time. The three Europe/Berlin cases cover 2024-10-27, when
    // 02:00–03:00 happens twice. The earlier instant, at UTC+2, is expected: 02:30 gives 00:30Z.
    const char* zone = "Asia/Yekaterinburg";  // UTC+5 all year
  } cases[] = {
      {"int4", "42", 23, "42"},
      {"int8 as text", "9007199254740993", 20, "\"9007199254740993\""},
      {"numeric as text", "12.500", 1700, "\"12.500\""},
      {"float8", "1.5", 701, "1.5"},
      {"float NaN", "NaN", 701, "null"},
      {"bool", "t", 16, "true"},
      {"jsonb embedded", "{\"a\": [1, null]}", 3802, "{\"a\": [1, null]}"},
      {"timestamptz", "2026-05-04 09:30:00.12+03", 1184, "\"2026-05-04T06:30:00.120Z\""},
      {"timestamptz half-hour zone", "2026-05-04 06:30:00+05:30", 1184, "\"2026-05-04T01:00:00.000Z\""},
      {"timestamp is local", "2026-05-04 10:00:00", 1114, "\"2026-05-04T05:00:00.000Z\""},
      {"date is local midnight", "2026-05-04", 1082, "\"2026-05-03T19:00:00.000Z\""},
      {"timestamp in the hour repeated when summer time ends: the earlier instant", "2024-10-27 02:30:00", 1114,
       "\"2024-10-27T00:30:00.000Z\"", "Europe/Berlin"},
      {"timestamp just after the repeated hour", "2024-10-27 03:00:00", 1114, "\"2024-10-27T02:00:00.000Z\"",
       "Europe/Berlin"},
      {"timestamp just before the repeated hour", "2024-10-27 01:59:59", 1114, "\"2024-10-26T23:59:59.000Z\"",
       "Europe/Berlin"},
      {"infinity", "infinity", 1184, "null"},
      {"text escaped", "a\"b\\c\n", 25, "\"a\\\"b\\\\c\\n\""},
      {"uuid", "6f1c1f56-7a0e-4c39-9b2f-0d6a5e1c0a01", 2950, "\"6f1c1f56-7a0e-4c39-9b2f-0d6a5e1c0a01\""},
      {"text array", "{accept,\"with space\",NULL,\"q\\\"\"}", 1009, "[\"accept\",\"with space\",null,\"q\\\"\"]"},
      {"int8 array", "{1,2}", 1016, "[\"1\",\"2\"]"},
      {"int4 2-d array", "{{1,2},{3,4}}", 1007, "[[1,2],[3,4]]"},
      {"array with bounds", "[0:1]={5,6}", 1007, "[5,6]"},
      {"empty array", "{}", 1009, "[]"},
      {"other type as text", "1 day", 1186, "\"1 day\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // `tzset` makes the C library read the new `TZ` before the conversion; setting the variable
    // alone may not.
    setenv("TZ", c.zone, 1);
    tzset();
    // `appendValue` appends, so a fresh empty string leaves just this value to compare.
    std::string out;
    appendValue(out, c.oid, c.text);
    EXPECT_EQ(out, c.json);
  }
}

// The count is the tag's final number: "INSERT 0 3" gives 3, not 0. A tag without a number, or an
// empty tag, gives nullopt.
TEST(PgValues, ReadsRowCountsFromCommandTags) {
  struct Case {
    const char* tag;
    std::optional<std::int64_t> count;
  } cases[] = {{"INSERT 0 3", 3}, {"SELECT 2", 2}, {"UPDATE 0", 0}, {"DELETE 7", 7}, {"COPY 5", 5},
               {"CREATE TABLE", std::nullopt}, {"BEGIN", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(commandRowCount(c.tag), c.count);
  }
}

}  // namespace
}  // namespace pyxa::pg
