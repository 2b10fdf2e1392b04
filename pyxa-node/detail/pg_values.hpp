// Conversion between PostgreSQL's text forms and JSON: result values by type
// OID, the normalised result payload, and query parameters as texts.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_result;

namespace pyxa::node::detail {

// Remembers the machine's UTC offset per local hour for one conversion run,
// so that dates and plain timestamps cost one mktime per distinct hour.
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

// Appends ISO 8601 UTC text with milliseconds ("YYYY-MM-DDTHH:MM:SS.mmmZ",
// years outside 0..9999 as "+YYYYYY"/"-YYYYYY"); false, with nothing appended,
// outside the range that a script's date can hold (±8.64e15 ms).
bool appendIsoUtc(std::string& out, std::int64_t ms);

// The row count of a command tag ("INSERT 0 3" -> 3, "SELECT 2" -> 2,
// "CREATE TABLE" -> none).
std::optional<std::int64_t> commandRowCount(std::string_view tag);

// Writes the payload {"rows":[...],"rowCount":...,"fields":[...]} of
// `result` (null for no result: no rows, null count, no fields) a piece at a
// time, straight from libpq's buffers, so that a large payload can be
// measured and then sent without ever being held whole. `result` must outlive
// the writer; a copy goes on from where the original stood.
class PayloadWriter {
 public:
  explicit PayloadWriter(const pg_result* result);
  // Appends whole rows (the opening and the tail with them) until `out` holds
  // at least `atLeast` bytes or the payload is complete; true while more is to come.
  bool writeSome(std::string& out, std::size_t atLeast);
  // The byte length of the rest of the payload, counted without keeping it;
  // stops counting once it passes `limit`.
  std::size_t measure(std::size_t limit = SIZE_MAX) const;
  // Roughly the whole payload's length, for reserving.
  std::size_t estimate() const;

 private:
  struct Column {
    std::string key;  // "name":
    int source = 0;   // the result column whose values it takes
    TypeInfo type;
  };
  void writeRow(std::string& out, int row);
  // The bytes writeRow appends for `row`; `scratch` is room for values measured by writing them.
  std::size_t rowLength(int row, std::string& scratch);
  void writeTail(std::string& out) const;

  pg_result* result_;
  std::vector<Column> columns_;
  LocalTimeCache times_;
  int rows_ = 0;
  int row_ = 0;  // next row to write
  bool started_ = false;
  bool finished_ = false;
};

// The whole payload appended to `out`. Stops early and returns false once the
// payload grows beyond `limit` bytes.
bool writeResultPayload(const pg_result* result, std::string& out, std::size_t limit = SIZE_MAX);

// A parameter as PostgreSQL text: nullopt for SQL NULL.
std::optional<std::string> paramText(const boost::json::value& v);
// A JSON list as a PostgreSQL array literal ({"a","b",NULL,{...}}).
std::string arrayLiteral(const boost::json::array& list);

// Parameters from a frame's `params` (null counts as empty). Gives false
// when `params` is not a list or a text holds a NUL character.
struct ParamError {
  std::string message;
  std::string code;
};
std::optional<ParamError> encodeParams(const boost::json::value& params, std::vector<std::optional<std::string>>& out);

}  // namespace pyxa::node::detail
