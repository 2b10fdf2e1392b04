// The one in-process record through which the control channel, the data
// channel and the entry door exchange the data token, the maintenance window
// and the entry door's certificate state. Lives as long as the process, is
// never persisted, and is only touched on the event loop (no locks).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pyxa::node {

struct RuntimeState {
  // End of a planned maintenance window, exactly as the control frame gave it
  // (normally ISO 8601 text); null when there is none.
  boost::json::value forceShiftUntil;
  // The data channel's access ticket from the control channel; none until the first hello_ack.
  std::optional<std::string> dataToken;
  // Called with a new, different, non-empty token; installed by the data channel.
  std::function<void(const std::string&)> onDataToken;
  // Expiry of the entry door's certificate, "YYYY-MM-DDTHH:MM:SS.mmmZ"; written by the entry door.
  std::optional<std::string> localTlsExpiresAt;
  // True while the entry door serves plain HTTP; written together with localTlsExpiresAt.
  bool localInsecureHttp = false;

  // Applies `forceShiftUntil` and `dataToken` of a hello_ack, heartbeat_ack or
  // control_state frame. A key that the frame lacks leaves its field alone;
  // null, "", 0 and false clear it. The hook runs (its failure swallowed) only
  // when the token becomes a new non-empty text.
  void applyControlFrame(const boost::json::object& frame);

  // The window's end in ms since the epoch, when `forceShiftUntil` reads as a date-time.
  std::optional<std::int64_t> forceShiftUntilMs() const;
};

// ms since the epoch for an ISO 8601 date-time ("2026-01-02T03:04:05.678Z",
// with an offset such as "+03:00", or a date alone, read as UTC midnight), or
// for a number taken as ms since the epoch; none when it does not read.
std::optional<std::int64_t> parseDateTimeMs(const boost::json::value& value);
std::optional<std::int64_t> parseIsoDateTimeMs(std::string_view text);

}  // namespace pyxa::node
