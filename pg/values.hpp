// Conversion between PostgreSQL's text forms and JSON, one table for every
// program: result values by type OID, whole rows, and statement parameters
// as texts.
//
//   NULL                              null
//   smallint, integer, oid            number
//   bigint                            text of the digits (exact above 2^53)
//   real, double precision            number; NaN and the infinities null
//   boolean                           true or false
//   json, jsonb                       the JSON value itself
//   date                              local midnight of the day, ISO 8601 UTC text with milliseconds
//   timestamp                         read as local time, ISO 8601 UTC text with milliseconds
//   timestamp with time zone          the instant, ISO 8601 UTC text with milliseconds
//   infinity of the date/time types   null
//   arrays of these                   JSON lists of the element forms
//   everything else (numeric, text,   the text PostgreSQL prints
//   uuid, interval, ...)
//
// The agent's database replies and the shift service's lists use it alike:
// their tables ask the same of every type, and where one names a type the
// other leaves open (money, interval, arrays of other types) the other
// takes the same form. "Local" is this computer's zone; a local time it
// shows twice (the hour repeated when summer time ends) reads as the earlier
// instant.
#pragma once

#include "pg/error.hpp"
#include "pg/result.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_result;

namespace pyxa::pg {

// Remembers this computer's UTC offset per local hour for one conversion
// run, so that dates and plain timestamps cost one zone look-up per
// distinct hour.
class LocalTimeCache {
 public:
  // Milliseconds since the epoch of the local wall-clock time given as
  // milliseconds since the epoch read as if it were UTC.
  std::int64_t toUtcMs(std::int64_t localMs);

 private:
  std::int64_t hour_ = INT64_MIN;  // local hours since the epoch of the cached offset
  std::int64_t offsetMs_ = 0;      // local minus UTC
};

// How a column's text becomes JSON.
enum class Kind : std::uint8_t { text, integer, bigint, floating, boolean, date, timestamp, timestamptz, json };

struct TypeInfo {
  Kind kind = Kind::text;
  bool array = false;
  char delimiter = ',';
};

// Appends the JSON form of one non-null value of type `oid` given in
// PostgreSQL's text output form.
void appendValue(std::string& out, unsigned oid, std::string_view text, LocalTimeCache& times);
void appendValue(std::string& out, unsigned oid, std::string_view text);

// Appends ISO 8601 UTC text with milliseconds ("YYYY-MM-DDTHH:MM:SS.mmmZ",
// years outside 0..9999 as "+YYYYYY"/"-YYYYYY"); false, with nothing appended,
// outside the range that a script's date can hold (±8.64e15 ms).
bool appendIsoUtc(std::string& out, std::int64_t ms);

// The row count of a command tag ("INSERT 0 3" -> 3, "SELECT 2" -> 2,
// "CREATE TABLE" -> none).
std::optional<std::int64_t> commandRowCount(std::string_view tag);

// The rows of a result as JSON objects, one member per column name in
// column order (of two columns with the same name the later value wins, at
// the first one's place), straight from libpq's buffers. Made from one
// result, it writes the rows of any result with the same columns (the
// one-row results of a statement read row by row); a copy has its own time
// cache.
class RowWriter {
 public:
  explicit RowWriter(const pg_result* result);
  // Appends the object of row `row` of `result`.
  void write(std::string& out, const pg_result* result, int row);
  // Roughly the length of every row of `result` together, for reserving.
  std::size_t estimate(const pg_result* result) const;

 private:
  struct Column {
    std::string key;  // "name":
    int source = 0;   // the result column whose values it takes
    TypeInfo type;
  };
  std::vector<Column> columns_;
  LocalTimeCache times_;
};

// Appends the JSON list of every row of `result`.
void appendRows(std::string& out, const Result& result);

// A parameter as PostgreSQL text: nullopt for SQL NULL.
std::optional<std::string> paramText(const boost::json::value& v);
// A JSON list as a PostgreSQL array literal ({"a","b",NULL,{...}}).
std::string arrayLiteral(const boost::json::array& list);

// Parameters from a JSON list (null counts as empty). Fails when `params`
// is not a list; a text holding a NUL is refused when the statement runs.
std::optional<Error> encodeParams(const boost::json::value& params, Params& out);

}  // namespace pyxa::pg
