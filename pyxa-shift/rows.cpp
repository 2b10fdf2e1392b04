/*
 * Turns PostgreSQL text-format results into the API's JSON text, choosing each value's form by its
 * column's type OID. appendRowsJson escapes each column's key once and then calls appendValueJson
 * for each value. Small integers, floats, booleans and JSON pass through or are mapped directly.
 * Dates and timestamps are reparsed by timestampMs and written as UTC ISO strings. Arrays of known
 * element types are parsed recursively by appendArray, and everything else becomes a JSON string.
 * An unreadable timestamp becomes null, and an unreadable array literal falls back to its text.
 */
#include "pyxa-shift/rows.hpp"

#include "common/json_text.hpp"
#include "common/time.hpp"

#include <vector>

namespace pyxa::shift {

namespace {

// Type OIDs of the built-in types the value table names.
enum : unsigned {
  BOOL = 16, INT8 = 20, INT2 = 21, INT4 = 23, OID = 26, JSON = 114, FLOAT4 = 700, FLOAT8 = 701,
  DATE = 1082, TIMESTAMP = 1114, TIMESTAMPTZ = 1184, NUMERIC = 1700, JSONB = 3802
};

// The element type of a built-in array type, or 0.
unsigned elementType(unsigned oid) {
  // A result of 0 sends the value to the plain-text path. Text-like element types (text, varchar,
  // uuid and so on) have no case of their own in appendValueJson, so their items become JSON
  // strings.
  switch (oid) {
    case 1000: return BOOL;
    case 1005: return INT2;
    case 1007: return INT4;
    case 1016: return INT8;
    case 1028: return OID;
    case 1021: return FLOAT4;
    case 1022: return FLOAT8;
    case 1231: return NUMERIC;
    case 199: return JSON;
    case 3807: return JSONB;
    case 1182: return DATE;
    case 1115: return TIMESTAMP;
    case 1185: return TIMESTAMPTZ;
    case 1009: return 25;    // text
    case 1015: return 1043;  // varchar
    case 1014: return 1042;  // bpchar
    case 2951: return 2950;  // uuid
    case 1002: return 18;    // char
    case 1003: return 19;    // name
    default: return 0;
  }
}

// Reads exactly count digits, advancing i past each one. At a non-digit or at the end it returns
// false, leaving i at that position.
bool readDigits(std::string_view s, std::size_t& i, int count, int& value) {
  value = 0;
  for (int k = 0; k < count; ++k, ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

void appendNumberText(std::string_view text, std::string& out) {
  // NaN and the infinities have no JSON number form.
  if (text == "NaN" || text == "Infinity" || text == "-Infinity") {
    out += "null";
    return;
  }
  out += text;
}

void appendTimestamp(std::string_view text, unsigned oid, std::string& out) {
  // Infinite timestamps and unreadable text both fail to parse and become null. A date becomes its
  // local midnight, written as a UTC instant.
  auto ms = timestampMs(text, oid);
  if (!ms) {
    out += "null";
    return;
  }
  out += '"';
  out += timeutil::isoUtc(*ms);
  out += '"';
}

// Appends the array literal starting at s[i] ('{') as a JSON array.
bool appendArray(std::string_view s, std::size_t& i, unsigned element, std::string& out) {
  // Quoted items lose their backslash escapes ("a\"b" gives a"b). Unquoted items run to the next
  // comma or brace, and only the unquoted word NULL is SQL null; a quoted "NULL" is the string
  // NULL. On a false return out is left partly written, and the caller rolls it back.
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  out += '[';
  bool first = true;
  std::string item;
  while (i < s.size() && s[i] != '}') {
    if (!first) out += ',';
    first = false;
    // A nested brace recurses with the same element type, so {{1,2},{3}} gives [[1,2],[3]].
    if (s[i] == '{') {
      if (!appendArray(s, i, element, out)) return false;
    } else if (s[i] == '"') {
      item.clear();
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        item += s[i++];
      }
      if (i >= s.size()) return false;
      ++i;
      appendValueJson(item, element, out);
    } else {
      std::size_t start = i;
      while (i < s.size() && s[i] != ',' && s[i] != '}') ++i;
      std::string_view bare = s.substr(start, i - start);
      if (bare == "NULL")
        out += "null";
      else
        appendValueJson(bare, element, out);
    }
    if (i < s.size() && s[i] == ',') ++i;
  }
  // Reaching the end without a closing brace means the literal is unterminated.
  if (i >= s.size()) return false;
  ++i;
  out += ']';
  return true;
}

}  // namespace

// Reads a year of at least four digits, then month and day; for non-DATE types a time with an
// optional fraction; for timestamptz a +hh[:mm[:ss]] offset; and finally an optional " BC" suffix.
// Any other leftover text gives nullopt.
std::optional<std::int64_t> timestampMs(std::string_view s, unsigned oid) {
  std::size_t i = 0;
  int year, month, day, hour = 0, minute = 0, second = 0;
  std::size_t yearStart = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i - yearStart < 4) return std::nullopt;
  year = std::stoi(std::string(s.substr(yearStart, i - yearStart)));
  if (i >= s.size() || s[i++] != '-' || !readDigits(s, i, 2, month) || i >= s.size() || s[i++] != '-' ||
      !readDigits(s, i, 2, day))
    return std::nullopt;
  int millis = 0;
  if (oid != DATE) {
    if (i >= s.size() || (s[i] != ' ' && s[i] != 'T')) return std::nullopt;
    ++i;
    if (!readDigits(s, i, 2, hour) || i >= s.size() || s[i++] != ':' || !readDigits(s, i, 2, minute) ||
        i >= s.size() || s[i++] != ':' || !readDigits(s, i, 2, second))
      return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // Fraction digits weigh 100, 10 and 1 ms; further digits weigh 0 after the integer division,
      // so ".123456" gives 123.
      int scale = 100;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        millis += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
    }
  }
  int offsetSeconds = 0;
  if (oid == TIMESTAMPTZ) {
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
    int sign = s[i++] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    if (!readDigits(s, i, 2, oh)) return std::nullopt;
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!readDigits(s, i, 2, om)) return std::nullopt;
      if (i < s.size() && s[i] == ':') {
        ++i;
        if (!readDigits(s, i, 2, os)) return std::nullopt;
      }
    }
    // For example, -03:30 gives -12600. Subtracting it from the wall time read as UTC turns 10:00
    // into 13:30 UTC.
    offsetSeconds = sign * (oh * 3600 + om * 60 + os);
  }
  if (s.substr(i) == " BC") {
    // Astronomical numbering: 1 BC becomes year 0 and 2 BC becomes year -1.
    year = 1 - year;
    i = s.size();
  }
  if (i != s.size()) return std::nullopt;
  std::int64_t seconds;
  if (oid == TIMESTAMPTZ) {
    seconds = timeutil::utcToEpoch(year, month, day, hour, minute, second) - offsetSeconds;
  } else {
    // DATE and TIMESTAMP have no offset, so their text is read as this computer's local time.
    seconds = timeutil::localToEpoch(year, month, day, hour, minute, second);
  }
  return seconds * 1000 + millis;
}

void appendValueJson(std::string_view text, unsigned oid, std::string& out) {
  // INT8 and NUMERIC have no case here and fall through to the string path.
  switch (oid) {
    case INT2:
    case INT4:
    case OID:
      out += text;
      return;
    case FLOAT4:
    case FLOAT8:
      appendNumberText(text, out);
      return;
    case BOOL:
      // PostgreSQL's boolean text is "t" or "f"; any other text gives false.
      out += text == "t" ? "true" : "false";
      return;
    case JSON:
    case JSONB:
      out += text;
      return;
    case DATE:
    case TIMESTAMP:
    case TIMESTAMPTZ:
      appendTimestamp(text, oid, out);
      return;
    default:
      break;
  }
  if (unsigned element = elementType(oid)) {
    std::size_t i = 0;
    // A literal with explicit bounds ("[0:1]={...}") starts after the '='.
    if (!text.empty() && text[0] == '[') {
      auto eq = text.find('=');
      i = eq == std::string_view::npos ? text.size() : eq + 1;
    }
    // If appendArray cannot read the literal, out is cut back to this mark and the whole text is
    // written as a JSON string instead.
    std::size_t mark = out.size();
    if (appendArray(text, i, element, out)) return;
    out.resize(mark);
  }
  // bigint, numeric, text, uuid and every other type: the text form.
  json_text::appendJsonString(out, text);
}

void appendRowsJson(const PgResult& result, std::string& out) {
  const int rows = result.rows();
  const int columns = result.columns();
  // Each key is escaped once and reused for every row. Duplicate column names give duplicate JSON
  // members.
  std::vector<std::string> keys(static_cast<std::size_t>(columns));
  std::vector<unsigned> types(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c) {
    json_text::appendJsonString(keys[static_cast<std::size_t>(c)], result.name(c));
    keys[static_cast<std::size_t>(c)] += ':';
    types[static_cast<std::size_t>(c)] = result.type(c);
  }
  out += '[';
  for (int r = 0; r < rows; ++r) {
    if (r) out += ',';
    out += '{';
    for (int c = 0; c < columns; ++c) {
      if (c) out += ',';
      out += keys[static_cast<std::size_t>(c)];
      // SQL NULL is checked before conversion, because libpq returns an empty string for a null
      // value.
      if (result.isNull(r, c))
        out += "null";
      else
        appendValueJson(result.value(r, c), types[static_cast<std::size_t>(c)], out);
    }
    out += '}';
  }
  out += ']';
}

}  // namespace pyxa::shift
