/*
 * Turns PostgreSQL's text output into JSON text, and JSON parameters back into PostgreSQL text.
 * typeInfo maps a type OID to a Kind, an array flag and a delimiter. appendTyped then sends the
 * text to appendScalar, or to the recursive appendArrayLevel for arrays. Date and time texts go
 * through parseDateTime and fieldsMs, are shifted to UTC by their own offset or by LocalTimeCache,
 * and are printed by appendIsoUtc. Whenever a form cannot be read, the function rolls the output
 * back to a remembered length and writes the raw text as a JSON string instead. RowWriter resolves
 * its columns once and keeps one time cache for every row it writes; encodeParams, paramText and
 * arrayLiteral handle the opposite direction.
 */
#include "pg/values.hpp"

#include "common/json_text.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace pyxa::pg {
namespace {

using json_text::appendJsonString;

// Any OID not listed falls to Kind::text, so an unknown type is written as a JSON string of its
// text.
Kind scalarKind(unsigned oid) {
  switch (oid) {
    case 21: case 23: case 26: return Kind::integer;      // int2, int4, oid
    case 20: return Kind::bigint;                          // int8
    case 700: case 701: return Kind::floating;             // float4, float8
    case 16: return Kind::boolean;                         // bool
    case 1082: return Kind::date;
    case 1114: return Kind::timestamp;
    case 1184: return Kind::timestamptz;
    case 114: case 3802: return Kind::json;                // json, jsonb
    default: return Kind::text;
  }
}

// Element type of the built-in array types; 0 for anything else.
unsigned arrayElement(unsigned oid) {
  switch (oid) {
    case 1000: return 16;   case 1001: return 17;   case 1002: return 18;   case 1003: return 19;
    case 1005: return 21;   case 1006: return 22;   case 1007: return 23;   case 1008: return 24;
    case 1009: return 25;   case 1010: return 27;   case 1011: return 28;   case 1012: return 29;
    case 1013: return 30;   case 1014: return 1042; case 1015: return 1043; case 1016: return 20;
    case 1017: return 600;  case 1018: return 601;  case 1019: return 602;  case 1020: return 603;
    case 1021: return 700;  case 1022: return 701;  case 1027: return 604;  case 1028: return 26;
    case 1034: return 1033; case 1040: return 829;  case 1041: return 869;  case 651: return 650;
    case 1115: return 1114; case 1182: return 1082; case 1183: return 1083; case 1185: return 1184;
    case 1187: return 1186; case 1231: return 1700; case 1270: return 1266; case 1561: return 1560;
    case 1563: return 1562; case 2951: return 2950; case 791: return 790;   case 199: return 114;
    case 3807: return 3802; case 775: return 774;   case 629: return 628;   case 719: return 718;
    case 3221: return 3220; case 2211: return 2206; case 3643: return 3614; case 3645: return 3615;
    case 4073: return 4072; case 3905: return 3904; case 3907: return 3906; case 3909: return 3908;
    case 3911: return 3910; case 3913: return 3912; case 3927: return 3926; case 271: return 5069;
    case 1263: return 2275; case 2949: return 2970; case 2210: return 2205; case 4097: return 4096;
    case 4090: return 4089; case 2207: return 2202; case 2208: return 2203; case 2209: return 2204;
    case 3735: return 3734; case 3770: return 3769; case 4192: return 4191;
    default: return 0;
  }
}

// An array OID takes the Kind of its element; a non-array OID gets array=false. OID 1020 is the
// only entry whose elements are separated by ';' instead of ','.
TypeInfo typeInfo(unsigned oid) {
  if (unsigned element = arrayElement(oid)) return {scalarKind(element), true, oid == 1020 ? ';' : ','};
  return {scalarKind(oid), false, ','};
}

// ---- calendar ----

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The year is signed and can be zero or negative for BC dates, so it uses a 64-bit field instead
// of unsigned.
struct Civil {
  std::int64_t year;
  unsigned month, day;
};
// The date of a day count since 1970-01-01 (the inverse of timeutil::daysFromCivil).
Civil civilFromDays(std::int64_t z) {
  // Worked example for day 0: z=719468, era=4, doe=135080, yoe=369, doy=306, mp=10, so d=1, m=1
  // and year=369+1600+1=1970, which gives 1970-01-01. floorDiv makes negative day counts fall into
  // the earlier era.
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// kMaxDateMs is the ±8.64e15 ms bound that appendIsoUtc checks before printing.
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kMaxDateMs = 8'640'000'000'000'000;

// A date or timestamp in PostgreSQL's ISO output style:
// "YYYY-MM-DD[ HH:MM:SS[.ffffff]][+HH[:MM[:SS]]][ BC]".
struct DateTime {
  std::int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  std::int64_t offsetSeconds = 0;
};

// A forward-only cursor over one text. Each take or digits call moves it only past what matched,
// and done() tells whether the whole text was used.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  bool take(std::string_view text) {
    if (s_.substr(i_, text.size()) != text) return false;
    i_ += text.size();
    return true;
  }
  // Exactly `count` digits (at least `count` when `orMore`).
  bool digits(std::size_t count, std::int64_t& value, bool orMore = false) {
    // The read stops at the first non-digit. Without orMore it also stops after count digits. The
    // 12-digit cap rejects inputs whose value could overflow value*10 later on.
    std::size_t start = i_;
    value = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9' && (orMore || i_ - start < count)) {
      if (i_ - start >= 12) return false;
      value = value * 10 + (s_[i_++] - '0');
    }
    return i_ - start >= count;
  }
  // Digits of a fraction: the first three as milliseconds, the rest dropped.
  bool fraction(unsigned& millis) {
    // ".5" keeps 5 and is then scaled to 500, while ".123456" keeps 123 and skips the rest. A '.'
    // with no digits after it returns false.
    std::size_t start = i_;
    millis = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      if (i_ - start < 3) millis = millis * 10 + (s_[i_] - '0');
      ++i_;
    }
    for (std::size_t n = i_ - start; n < 3; ++n) millis *= 10;
    return i_ > start;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Fields are checked only for range, not against the calendar: a day 31 in a 30-day month passes,
// as do hour 24 and second 60. daysFromCivil and the millisecond sum then carry such values into
// the next unit.
bool parseDateTime(std::string_view text, bool withTime, bool withZone, DateTime& out) {
  Reader r(text);
  std::int64_t v = 0;
  if (!r.digits(4, out.year, true) || !r.take('-')) return false;
  if (!r.digits(2, v) || !r.take('-') || v < 1 || v > 12) return false;
  out.month = static_cast<unsigned>(v);
  if (!r.digits(2, v) || v < 1 || v > 31) return false;
  out.day = static_cast<unsigned>(v);
  if (withTime) {
    if (!r.take(' ') || !r.digits(2, v) || v > 24) return false;
    out.hour = static_cast<unsigned>(v);
    if (!r.take(':') || !r.digits(2, v) || v > 59) return false;
    out.minute = static_cast<unsigned>(v);
    if (!r.take(':') || !r.digits(2, v) || v > 60) return false;
    out.second = static_cast<unsigned>(v);
    if (r.take('.') && !r.fraction(out.millis)) return false;
  }
  if (withZone) {
    // A zone with no sign is a parse failure. "+05:30" gives 19800 seconds, and "-03" gives
    // -10800.
    int sign = r.take('+') ? 1 : r.take('-') ? -1 : 0;
    if (sign == 0 || !r.digits(2, v)) return false;
    std::int64_t seconds = v * 3600;
    if (r.take(':')) {
      if (!r.digits(2, v)) return false;
      seconds += v * 60;
      if (r.take(':')) {
        if (!r.digits(2, v)) return false;
        seconds += v;
      }
    }
    out.offsetSeconds = sign * seconds;
  }
  // " BC" turns year Y into 1-Y, so "0044 ... BC" gives -43 and "0001 BC" gives year 0. The parse
  // then succeeds only if nothing is left over.
  if (r.take(" BC")) out.year = 1 - out.year;
  return r.done();
}

// Milliseconds of the date and time fields read as UTC.
std::int64_t fieldsMs(const DateTime& t) {
  // Worked example: 1970-01-02 01:00:00.250 gives 86,400,000 + 3,600,000 + 250 = 90,000,250.
  return timeutil::daysFromCivil(t.year, t.month, t.day) * kDayMs +
         ((static_cast<std::int64_t>(t.hour) * 60 + t.minute) * 60 + t.second) * 1000 + t.millis;
}

// The opening quote is written before appendIsoUtc is called. When the value is out of range,
// appendIsoUtc appends nothing, so shrinking back to mark drops the lone quote before "null" is
// written.
void appendIsoOrNull(std::string& out, std::int64_t ms) {
  const std::size_t mark = out.size();
  out += '"';
  if (appendIsoUtc(out, ms)) {
    out += '"';
  } else {
    out.resize(mark);
    out += "null";
  }
}

bool isInfinity(std::string_view text) { return text == "infinity" || text == "-infinity"; }

// Appends the date/time value, or returns false when the text is not in the
// ISO output style (then the caller writes the text itself).
bool appendDateTime(std::string& out, Kind kind, std::string_view text, LocalTimeCache& times) {
  if (isInfinity(text)) {
    out += "null";
    return true;
  }
  DateTime t;
  // date passes withTime=false, and only timestamptz passes withZone=true. A plain timestamp
  // followed by an offset therefore leaves text unread, and the parse fails.
  if (!parseDateTime(text, kind != Kind::date, kind == Kind::timestamptz, t)) return false;
  std::int64_t ms = fieldsMs(t);
  if (kind == Kind::timestamptz) {
    // "2024-03-01 12:00:00+03" is read as 12:00 UTC, and subtracting 10,800,000 ms gives 09:00Z.
    ms -= t.offsetSeconds * 1000;
  } else {
    ms = times.toUtcMs(ms);
  }
  appendIsoOrNull(out, ms);
  return true;
}

// bigint is quoted so that values above 2^53 keep every digit. Boolean tests for exactly "t", so
// any other text gives false.
void appendScalar(std::string& out, Kind kind, std::string_view text, LocalTimeCache& times) {
  switch (kind) {
    case Kind::integer:
      out += text;
      return;
    case Kind::bigint:
      out += '"';
      out += text;
      out += '"';
      return;
    case Kind::floating:
      if (text == "NaN" || text == "Infinity" || text == "-Infinity") {
        out += "null";
      } else {
        out += text;
      }
      return;
    case Kind::boolean:
      out += text == "t" ? "true" : "false";
      return;
    case Kind::date:
    case Kind::timestamp:
    case Kind::timestamptz:
      // A date or time that parseDateTime rejects, for example one printed in a non-ISO DateStyle,
      // is written as its raw text in a JSON string.
      if (!appendDateTime(out, kind, text, times)) appendJsonString(out, text);
      return;
    case Kind::json:
      // The json and jsonb text is copied in as JSON itself, without quoting.
      utf8::appendText(out, text);  // a database that does not check its texts (SQL_ASCII) may hold any bytes
      return;
    case Kind::text:
      appendJsonString(out, text);
      return;
  }
}

// Reads one level of an array literal ("{...}") from `text` at `i` and
// writes it as a JSON list. Returns false on a malformed literal.
bool appendArrayLevel(std::string& out, std::string_view text, std::size_t& i, const TypeInfo& info,
                      LocalTimeCache& times, std::string& element) {
  // `element` is one buffer shared by every level and every quoted element, so un-escaping does
  // not allocate for each element. It is cleared before each quoted element is read.
  if (i >= text.size() || text[i] != '{') return false;
  ++i;
  out += '[';
  if (i < text.size() && text[i] == '}') {
    ++i;
    out += ']';
    return true;
  }
  for (bool first = true;; first = false) {
    if (!first) out += ',';
    if (i >= text.size()) return false;
    if (text[i] == '{') {
      if (!appendArrayLevel(out, text, i, info, times, element)) return false;
    } else if (text[i] == '"') {
      element.clear();
      // Inside quotes a backslash makes the next character literal. A quote or backslash at the
      // end of the text makes the literal malformed.
      for (++i;; ++i) {
        if (i >= text.size()) return false;
        char c = text[i];
        if (c == '"') break;
        if (c == '\\') {
          if (++i >= text.size()) return false;
          c = text[i];
        }
        element += c;
      }
      ++i;
      // A quoted "NULL" reaches appendScalar as text, because only unquoted elements are checked
      // for NULL.
      appendScalar(out, info.kind, element, times);
    } else {
      // An unquoted element runs up to the delimiter or '}' and is trimmed of spaces. A
      // case-insensitive NULL becomes JSON null.
      std::size_t start = i;
      while (i < text.size() && text[i] != info.delimiter && text[i] != '}') ++i;
      std::string_view raw = text.substr(start, i - start);
      while (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
      while (!raw.empty() && raw.back() == ' ') raw.remove_suffix(1);
      if (raw.size() == 4 && (raw[0] | 0x20) == 'n' && (raw[1] | 0x20) == 'u' && (raw[2] | 0x20) == 'l' &&
          (raw[3] | 0x20) == 'l') {
        out += "null";
      } else {
        appendScalar(out, info.kind, raw, times);
      }
    }
    // After each element, only '}' (which closes this level) or the delimiter (which starts
    // another element) may follow. For example, "{1,2" with no closing brace fails here.
    if (i >= text.size()) return false;
    if (text[i] == '}') {
      ++i;
      out += ']';
      return true;
    }
    if (text[i] != info.delimiter) return false;
    ++i;
  }
}

void appendTyped(std::string& out, const TypeInfo& info, std::string_view text, LocalTimeCache& times) {
  if (!info.array) {
    appendScalar(out, info.kind, text, times);
    return;
  }
  std::size_t mark = out.size();
  std::size_t i = 0;
  // With explicit bounds, parsing starts just after '='. If there is no '=', i is set to the end,
  // so appendArrayLevel fails and the whole text goes out as a string.
  if (!text.empty() && text[0] == '[') {  // explicit bounds: "[0:1]={...}"
    std::size_t eq = text.find('=');
    i = eq == std::string_view::npos ? text.size() : eq + 1;
  }
  std::string element;
  // The text also falls back to a string when characters remain after the outermost '}'. Either
  // failure first cuts off whatever partial list was written.
  if (!appendArrayLevel(out, text, i, info, times, element) || i != text.size()) {
    out.resize(mark);
    appendJsonString(out, text);
  }
}

// v must be 0..99; callers pass a month, a day, or time fields that are already reduced below 100.
void appendTwoDigits(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

// The offset is looked up once per local hour, at that hour's start, and reused until a value in a
// different hour arrives. When localInstant gives no instant, the offset is taken as zero.
std::int64_t LocalTimeCache::toUtcMs(std::int64_t localMs) {
  // floorDiv keeps times before 1970 in the right hour: -1 ms gives hour -1, not 0.
  const std::int64_t hour = floorDiv(localMs, 3'600'000);
  if (hour != hour_) {
    hour_ = hour;
    const std::int64_t localSeconds = hour * 3600;
    const std::int64_t days = floorDiv(localSeconds, 86400);
    const Civil c = civilFromDays(days);
    const auto instant = timeutil::localInstant(c.year, static_cast<int>(c.month), static_cast<int>(c.day),
                                                static_cast<int>(hour - days * 24), 0, 0);
    // Worked example: in a zone 3 hours ahead of UTC, the local hour start minus its instant is
    // 10,800 s, so 10,800,000 ms are subtracted from every time in that hour.
    offsetMs_ = instant ? (localSeconds - *instant) * 1000 : 0;
  }
  return localMs - offsetMs_;
}

void appendValue(std::string& out, unsigned oid, std::string_view text, LocalTimeCache& times) {
  appendTyped(out, typeInfo(oid), text, times);
}

bool appendIsoUtc(std::string& out, std::int64_t ms) {
  // This check runs before anything is appended, which is why a false return leaves out unchanged.
  if (ms > kMaxDateMs || ms < -kMaxDateMs) return false;
  // Flooring keeps rest in 0..86,399,999. ms=-1 gives days=-1 and rest=86,399,999, which prints
  // 1969-12-31T23:59:59.999Z.
  const std::int64_t days = floorDiv(ms, kDayMs);
  std::int64_t rest = ms - days * kDayMs;
  Civil c = civilFromDays(days);
  char buf[24];
  // Years 0..9999 are padded to four digits. Others get a sign and six digits, so year -43 prints
  // as "-000043".
  if (c.year >= 0 && c.year <= 9999) {
    auto r = std::to_chars(buf, buf + sizeof buf, c.year);
    out.append(4 - (r.ptr - buf), '0');
    out.append(buf, r.ptr);
  } else {
    out += c.year < 0 ? '-' : '+';
    auto r = std::to_chars(buf, buf + sizeof buf, c.year < 0 ? -c.year : c.year);
    out.append(6 - (r.ptr - buf), '0');
    out.append(buf, r.ptr);
  }
  out += '-';
  appendTwoDigits(out, c.month);
  out += '-';
  appendTwoDigits(out, c.day);
  out += 'T';
  appendTwoDigits(out, static_cast<unsigned>(rest / 3'600'000));
  rest %= 3'600'000;
  out += ':';
  appendTwoDigits(out, static_cast<unsigned>(rest / 60'000));
  rest %= 60'000;
  out += ':';
  appendTwoDigits(out, static_cast<unsigned>(rest / 1000));
  out += '.';
  unsigned millis = static_cast<unsigned>(rest % 1000);
  out += static_cast<char>('0' + millis / 100);
  appendTwoDigits(out, millis % 100);
  out += 'Z';
  return true;
}

// The tag must start with letters; after them, up to two " number" groups are read and the last
// one wins. "INSERT 0 3" reads 0 and then 3, giving 3. "CREATE TABLE" stops at 'T' and gives
// nullopt, as does an empty tag.
std::optional<std::int64_t> commandRowCount(std::string_view tag) {
  std::size_t i = 0;
  while (i < tag.size() && ((tag[i] | 0x20) >= 'a' && (tag[i] | 0x20) <= 'z')) ++i;
  if (i == 0) return std::nullopt;
  std::optional<std::int64_t> last;
  for (int group = 0; group < 2; ++group) {
    if (i + 1 >= tag.size() || tag[i] != ' ' || tag[i + 1] < '0' || tag[i + 1] > '9') break;
    std::int64_t v = 0;
    auto r = std::from_chars(tag.data() + i + 1, tag.data() + tag.size(), v);
    // A number too large for int64 stops the scan. Any group already read is still returned.
    if (r.ec != std::errc()) break;
    last = v;
    i = static_cast<std::size_t>(r.ptr - tag.data());
  }
  return last;
}

// With a null result, columns_ stays empty and write produces "{}" for every row.
RowWriter::RowWriter(const pg_result* constResult) {
  auto* result = const_cast<pg_result*>(constResult);  // libpq's getters take non-const
  if (!result) return;
  // Output members: one per distinct name at its first position, holding the
  // value of the last column of that name.
  std::vector<std::string> names;
  for (int c = 0; c < PQnfields(result); ++c) {
    std::string name = PQfname(result, c);
    auto seen = std::find(names.begin(), names.end(), name);
    if (seen != names.end()) {
      // A repeated name keeps the place of its first column but takes its source from the later
      // column. The types are set after the loop, so each member uses the type of the column it
      // actually reads.
      columns_[static_cast<std::size_t>(seen - names.begin())].source = c;
      continue;
    }
    Column column;
    appendJsonString(column.key, name);
    column.key += ':';
    column.source = c;
    names.push_back(std::move(name));
    columns_.push_back(std::move(column));
  }
  for (Column& column : columns_) column.type = typeInfo(PQftype(result, column.source));
}

std::size_t RowWriter::estimate(const pg_result* constResult) const {
  auto* result = const_cast<pg_result*>(constResult);
  const int rows = result ? PQntuples(result) : 0;
  std::size_t bytes = 0;
  // Per row, each member counts its key and one comma. Each value counts its text length plus 4,
  // to allow for quotes or "null". Date values and escaped texts can come out longer than this.
  for (const Column& column : columns_) bytes += static_cast<std::size_t>(rows) * (column.key.size() + 1);
  for (int r = 0; r < rows; ++r) {
    for (const Column& column : columns_) bytes += static_cast<std::size_t>(PQgetlength(result, r, column.source)) + 4;
  }
  return bytes;
}

// `result` must have the same column layout as the one given to the constructor, and `r` must be a
// valid row. times_ carries its cached hour from one call to the next.
void RowWriter::write(std::string& out, const pg_result* constResult, int r) {
  auto* result = const_cast<pg_result*>(constResult);
  out += '{';
  bool first = true;
  for (const Column& column : columns_) {
    if (!first) out += ',';
    first = false;
    out += column.key;
    if (PQgetisnull(result, r, column.source)) {
      out += "null";
    } else {
      appendTyped(out, column.type,
                  std::string_view(PQgetvalue(result, r, column.source), PQgetlength(result, r, column.source)),
                  times_);
    }
  }
  out += '}';
}

void appendRows(std::string& out, const Result& result) {
  // One writer is used for all rows, so the columns are resolved once and the time cache is shared
  // by every row.
  RowWriter writer(result.native());
  out += '[';
  for (int r = 0; r < result.rows(); ++r) {
    if (r) out += ',';
    writer.write(out, result.native(), r);
  }
  out += ']';
}

void appendValue(std::string& out, unsigned oid, std::string_view text) {
  // Each call gets a new cache, so repeated calls do not reuse a zone look-up.
  LocalTimeCache times;
  appendValue(out, oid, text, times);
}

// Nested lists become nested braces. Every non-null scalar is quoted, with '"' and '\' escaped, so
// a comma or brace inside a text stays part of one element.
std::string arrayLiteral(const boost::json::array& list) {
  std::string out = "{";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    const auto& v = list[i];
    if (v.is_null()) {
      out += "NULL";
    } else if (v.is_array()) {
      out += arrayLiteral(v.get_array());
    } else {
      // Null and arrays are handled above, so paramText always returns a value here; an object
      // becomes its serialized JSON inside quotes.
      std::string text = *paramText(v);
      out += '"';
      for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  out += '}';
  return out;
}

// Booleans give "true" or "false"; doubles go through json_text::numberText; objects give their
// JSON text.
std::optional<std::string> paramText(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return std::nullopt;
    case boost::json::kind::bool_: return std::string(v.get_bool() ? "true" : "false");
    case boost::json::kind::int64: return std::to_string(v.get_int64());
    case boost::json::kind::uint64: return std::to_string(v.get_uint64());
    case boost::json::kind::double_: return json_text::numberText(v.get_double());
    case boost::json::kind::string: return std::string(v.get_string());
    case boost::json::kind::array: return arrayLiteral(v.get_array());
    case boost::json::kind::object: return json_text::serialize(v);
  }
  return std::nullopt;
}

std::optional<Error> encodeParams(const boost::json::value& params, Params& out) {
  // out is cleared first, so on the error return it is empty, and a null params leaves zero
  // parameters. A null inside the list becomes nullopt, which is sent as SQL NULL.
  out.clear();
  if (params.is_null()) return std::nullopt;
  if (!params.is_array()) return Error{"параметры запроса должны быть списком"};
  for (const auto& p : params.get_array()) out.push_back(paramText(p));
  return std::nullopt;
}

}  // namespace pyxa::pg
