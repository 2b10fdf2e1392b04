// Failed connections (TLS handshakes, reads, accepts) as log lines, at most
// one per peer address and minute (common/peer_fault_limit.hpp), so that a
// workstation with a certificate problem shows in the log without one peer
// filling it.
#pragma once

#include "common/peer_fault_limit.hpp"
#include "pyxa-shift/config.hpp"

#include <string>

namespace pyxa::shift {

class PeerLog {
 public:
  using Clock = PeerFaultLimit::Clock;

  explicit PeerLog(LogFn err) : err_(std::move(err)) {}

  // Writes "Pyxa Shift: <what> <peer> — <error>" unless `peer` already had
  // a line within the last minute or the error is how a peer simply ends a
  // connection (isQuietEnd). `peer` may be empty (an accept failure).
  void failed(const std::string& peer, const std::string& what, const boost::system::error_code& ec,
              Clock::time_point now = Clock::now());

 private:
  LogFn err_;
  PeerFaultLimit limit_;  // loop only
};

}  // namespace pyxa::shift
