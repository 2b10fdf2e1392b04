// What the entry door does with a request, decided from its head and the data
// channel's state before any of its body is read; and the local base that
// tells Pyxa Server under which address the workstations reach the door.
#pragma once

#include "common/ascii.hpp"
#include "pyxa-node/door/entry_door.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pyxa::node {

// Everything the decision looks at, read when the request's head is complete.
struct DoorRequestFacts {
  std::string_view method;                    // as received, e.g. "GET"
  bool upgrade = false;                       // an Upgrade header was sent
  std::optional<std::uint64_t> contentLength;  // none when not declared (chunked or no body)
  bool doorStopped = false;                   // the door has no handler any more
  bool useShift = false;                      // workstations go to the shift service now
  bool connected = false;                     // the data channel is up
};

enum class DoorAction {
  refuse,           // answer `status` with `text` and read nothing more of the connection
  redirectToShift,  // hand the request to the shift redirect
  channelDown,      // answer `status` with `text`; the connection stays when no body is unread
  forward,          // read the whole body and forward it
};

struct DoorVerdict {
  DoorAction action = DoorAction::forward;
  int status = 0;              // for refuse and channelDown
  std::string_view text = {};  // for refuse and channelDown
  bool operator==(const DoorVerdict&) const = default;
};

// The first rule that matches: CONNECT 405, an upgrade 501, a stopped door
// 503, the shift redirect, a down channel 502, a declared body over
// MAX_FRAME_BYTES 413; else forward.
DoorVerdict decideRequest(const DoorRequestFacts& facts);

// The answer text of a body over MAX_FRAME_BYTES.
inline constexpr std::string_view BODY_TOO_LARGE_TEXT = "Тело запроса слишком велико";
// The answer text while the door is stopping.
inline constexpr std::string_view DOOR_STOPPED_TEXT = "Pyxa Node остановлен";

// The x-pyxa-node-local-base value for a request's Host header, or none.
std::optional<std::string> localBase(std::string_view hostHeader, std::string_view listenHostSetting, int port,
                                     bool insecureHttp);

// One header line of a request as received.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// Appends a request's header lines as the JSON object an `http_request` frame
// carries: each name lower-cased, once, where it first appears, with the
// values of its lines joined by ", " ("; " for cookie); bytes that are not
// UTF-8 read as Latin-1 (utf8::text). x-pyxa-node-local-base takes
// `localBase` where the request had one, else comes last; without a local
// base the request's own is left out and the last member takes its place.
void appendRequestHeaders(std::string& out, std::span<const HeaderField> fields,
                          const std::optional<std::string>& localBase);

// Small text helpers of the door's request and response code (lowerAscii: common/ascii.hpp).
std::string_view trimBlanks(std::string_view s);  // spaces and tabs at both ends

}  // namespace pyxa::node
