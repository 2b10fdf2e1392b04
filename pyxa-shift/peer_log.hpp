// Failed connections (TLS handshakes, reads, accepts) as log lines, at most
// one per peer address and minute, so that a workstation with a certificate
// problem shows in the log without one peer filling it.
#pragma once

#include "pyxa-shift/config.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace pyxa::shift {

class PeerLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kInterval = std::chrono::minutes(1);
  static constexpr std::size_t kMaxPeers = 4096;  // addresses remembered at once

  explicit PeerLog(LogFn err) : err_(std::move(err)) {}

  // Writes "Pyxa Shift: <what> <peer> — <error>" unless `peer` already had
  // a line within the last minute or the error is how a peer simply ends a
  // connection (see isQuietEnd). `peer` may be empty (an accept failure).
  void failed(const std::string& peer, const std::string& what, const boost::system::error_code& ec,
              Clock::time_point now = Clock::now());

  // The peer closed, with or without TLS's close message, or reset it (as
  // browsers do with connections they no longer want); or the service
  // stopped the operation.
  static bool isQuietEnd(const boost::system::error_code& ec);

 private:
  LogFn err_;
  // Loop only: peer address -> when its last line was written.
  std::unordered_map<std::string, Clock::time_point> lastLine_;
};

}  // namespace pyxa::shift
