// The one in-process record through which the control channel, the data
// channel and the entry door exchange the data token, the maintenance window
// and the entry door's certificate state. Lives as long as the process, is
// never persisted, and is only touched on the event loop (no locks).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <optional>
#include <string>

namespace pyxa::node {

// True for the values that count as "not given" in control frames and the
// optional settings: null, "", 0 (and NaN) and false.
bool isFalsy(const boost::json::value& v);

struct RuntimeState {
  // End of a planned maintenance window, exactly as the control frame gave it
  // (normally ISO 8601 text); null when there is none. Its reader treats a
  // value that does not read as a date-time as no window.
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
};

}  // namespace pyxa::node
