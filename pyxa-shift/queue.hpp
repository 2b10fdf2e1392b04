// The writer of shift_queue: one row per workshop action, idempotent on the
// client's event identifier.
#pragma once

#include "pg/pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pyxa::shift {

inline constexpr std::array<std::string_view, 3> EVENT_TYPES = {"accept", "operation", "defect"};

// A refused event: a Russian message and a code (BAD_EVENT_TYPE, NO_OBJECT_REF,
// BAD_LOCAL_TIME).
class QueueError : public std::runtime_error {
 public:
  QueueError(const std::string& message, std::string code) : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// One event; a member the client left out is a missing (nullopt) value.
struct QueueEvent {
  std::string userId;  // shift_users.id in its text form
  std::string eventType;
  std::optional<boost::json::value> objectRef;
  std::optional<boost::json::value> payload;
  std::optional<boost::json::value> localTime;
  std::optional<boost::json::value> eventUid;
};

struct PushResult {
  std::string eventUid;
  bool createdNew = false;
};

// Validates and inserts the event; throws QueueError, or pg::Error unchanged.
boost::asio::awaitable<PushResult> pushEvent(pg::Pool& pool, const QueueEvent& event);

// The text form a script value takes when used as text ("42" for 42,
// "true" for true, elements joined by "," for an array).
std::string textForm(const boost::json::value& value);
// False for the values a script treats as false: null, false, 0, NaN, "".
bool isTruthy(const boost::json::value& value);
// The instant of a localTime value as "YYYY-MM-DDTHH:MM:SS.mmm+hh:mm" in this
// computer's zone, from milliseconds since the epoch or ISO 8601 text with a
// date and a time (no zone: this computer's); nullopt for anything else, so
// that no word the database would read ("epoch", "infinity", "today") and no
// text in the database server's own zone becomes the event's time.
std::optional<std::string> localTimeParameter(const boost::json::value& value);
// The current instant in the same form.
std::string nowParameter();

}  // namespace pyxa::shift
