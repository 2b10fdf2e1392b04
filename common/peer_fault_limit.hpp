// What the listening services share about failed workstation connections:
// which ends of a connection are no failure, and a limit of one log line per
// peer address and minute, so a peer that keeps retrying does not flood the log.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pyxa {

// True for the ends of a connection that are no failure: the peer's close
// (end of stream, TLS without close_notify, a reset or abort, a broken pipe)
// and our own cancellation.
bool isQuietEnd(const boost::system::error_code& ec);

class PeerFaultLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds PERIOD{60};
  // Addresses remembered at most; past that a line waits until old ones expire.
  static constexpr std::size_t MAX_PEERS = 4096;

  // True when a line about `peer` may be written at `now`, which is then noted.
  bool admit(std::string_view peer, Clock::time_point now);

 private:
  std::unordered_map<std::string, Clock::time_point> last_;  // when each address last had a line
};

}  // namespace pyxa
