/*
 * Validates a workshop event and inserts it into shift_queue, turning the client's JSON values
 * into text parameters the way a script would convert them to text. pushEvent checks the event
 * type and builds a non-empty object reference, an optional UID, the serialized payload and a
 * local-time string. It then runs one INSERT whose ON CONFLICT clause turns a repeated UID into a
 * no-op. Every time that reaches the insert goes through localIso, so it carries this computer's
 * UTC offset.
 */
#include "pyxa-shift/queue.hpp"

#include "common/time.hpp"
#include "common/utf8.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace json = boost::json;

namespace pyxa::shift {

namespace {

// A null $1 lets the database generate the UID. RETURNING yields a row only when a row was
// inserted, and pushEvent uses that for createdNew.
constexpr const char* kInsert =
    "INSERT INTO shift_queue (event_uid, event_type, user_id, object_ref, payload, local_time) "
    "VALUES (COALESCE($1::uuid, gen_random_uuid()), $2, $3, $4, $5::jsonb, $6::timestamptz) "
    "ON CONFLICT (event_uid) DO NOTHING RETURNING event_uid";

// Whole numbers smaller than 1e21 in magnitude print without a fraction ("3" for 3.0). Other
// values take to_chars' shortest round-trip form, so 0.1 stays "0.1".
std::string numberText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  if (d == std::trunc(d) && std::fabs(d) < 1e21) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", d);
    return buf;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, end);
}

// "YYYY-MM-DDTHH:MM:SS.mmm+hh:mm" of `ms` in this computer's zone.
std::string localIso(std::int64_t ms) {
  const auto [seconds, millis] = timeutil::splitMs(ms);
  const std::optional<std::tm> fields = timeutil::localFields(seconds);
  // If localFields fails, the fields of a zeroed tm are printed with offset 0.
  const std::tm tm = fields.value_or(std::tm{});
  // The zone's offset at that instant: the local wall-clock time read as UTC, less the instant.
  long offset = fields ? static_cast<long>(timeutil::utcToEpoch(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                                                tm.tm_hour, tm.tm_min, tm.tm_sec) -
                                           seconds)
                       : 0;
  // The offset is printed as hours and minutes of its absolute value: 10800 seconds gives "+03:00"
  // and -12600 gives "-03:30".
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, sign, offset / 3600, (offset % 3600) / 60);
  return buf;
}

}  // namespace

// Arrays join their elements with commas and leave null elements empty, so [1,null,"a"] gives
// "1,,a"; nested arrays flatten the same way.
std::string textForm(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return v.get_bool() ? "true" : "false";
    case json::kind::int64: return std::to_string(v.get_int64());
    case json::kind::uint64: return std::to_string(v.get_uint64());
    case json::kind::double_: return numberText(v.get_double());
    case json::kind::string: return std::string(v.get_string());
    case json::kind::array: {
      std::string out;
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        if (!item.is_null()) out += textForm(item);
      }
      return out;
    }
    case json::kind::object: return "[object Object]";
  }
  return {};
}

// Arrays and objects fall under default and count as true even when empty.
bool isTruthy(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return v.get_bool();
    case json::kind::int64: return v.get_int64() != 0;
    case json::kind::uint64: return v.get_uint64() != 0;
    case json::kind::double_: return v.get_double() != 0 && !std::isnan(v.get_double());
    case json::kind::string: return !v.get_string().empty();
    default: return true;
  }
}

std::optional<std::string> localTimeParameter(const json::value& v) {
  if (v.is_number()) {
    const double ms = v.to_number<double>();
    // Numbers are milliseconds. Non-finite values and values beyond 8.64e15 in magnitude give
    // nullopt, and the cast truncates any fraction toward zero.
    if (std::isfinite(ms) && std::fabs(ms) <= 8.64e15) return localIso(static_cast<std::int64_t>(ms));
    return std::nullopt;
  }
  // A date alone names a day, not an instant: the text needs a time too.
  if (!v.is_string() || v.get_string().size() <= std::string_view("YYYY-MM-DD").size()) return std::nullopt;
  if (auto ms = timeutil::parseIsoTime(v.get_string())) return localIso(*ms);
  return std::nullopt;
}

std::string nowParameter() { return localIso(timeutil::nowMs()); }

boost::asio::awaitable<PushResult> pushEvent(pg::Pool& pool, const QueueEvent& event) {
  if (std::find(EVENT_TYPES.begin(), EVENT_TYPES.end(), event.eventType) == EVENT_TYPES.end())
    throw QueueError("неизвестный тип события: " + event.eventType, "BAD_EVENT_TYPE");
  std::string objectRef;
  // A falsy objectRef (0, "", false) counts as missing. The text form is trimmed, so an all-space
  // value also gives NO_OBJECT_REF.
  if (event.objectRef && isTruthy(*event.objectRef)) objectRef = utf8::trimSpace(textForm(*event.objectRef));
  if (objectRef.empty()) throw QueueError("не указан объект (марка/деталь)", "NO_OBJECT_REF");

  std::optional<std::string> uid;
  // The UID text is not checked here; the ::uuid cast in kInsert rejects text that does not read
  // as a uuid, with a database error.
  if (event.eventUid && isTruthy(*event.eventUid)) uid = textForm(*event.eventUid);
  std::string payload = event.payload ? json::serialize(*event.payload) : "{}";
  // A missing or falsy localTime (for example 0) means now. Any other value must read as a time,
  // or the event is refused.
  std::optional<std::string> localTime =
      event.localTime && isTruthy(*event.localTime) ? localTimeParameter(*event.localTime) : nowParameter();
  if (!localTime) throw QueueError("время события (localTime) не читается как дата и время", "BAD_LOCAL_TIME");

  pg::Params params{uid, event.eventType, event.userId, objectRef, payload, localTime};
  const std::string sql = kInsert;
  pg::Result result = co_await pool.query(sql, params);
  // No returned row means the UID already existed, so the given UID comes back with createdNew
  // false; value_or yields "" when none was sent.
  if (result.rows() > 0) co_return PushResult{std::string(result.value(0, 0)), true};
  co_return PushResult{uid.value_or(""), false};
}

}  // namespace pyxa::shift
