// Failures of workstation connections that the administrator should see: a
// TLS handshake that failed (a workstation that does not trust the door's
// certificate), a socket error while reading, an accept that failed. At most
// one line per peer address and minute, so a workstation that keeps retrying
// does not flood the log; a workstation that simply closes its connection
// (with or without TLS's close_notify) is no failure and leaves no line.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pyxa::node {

class Logger;

// True for the ends of a connection that are no failure: the peer's close
// (end of stream, TLS without close_notify, a reset), our own cancellation.
bool isQuietEnd(const boost::system::error_code& ec);

class PeerFaultLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds PERIOD{60};
  // Addresses remembered at most; past that a line waits until old ones expire.
  static constexpr std::size_t MAX_PEERS = 4096;

  // True when a line about `peer` may be written at `now`, which is then noted.
  bool admit(std::string_view peer, Clock::time_point now);

  // Logs "Pyxa Node: рабочее место <peer> — <what>: <error>" when `ec` is a
  // failure and `peer` has had no line in the last minute.
  void note(Logger& log, std::string_view peer, std::string_view what, const boost::system::error_code& ec);
  // Logs "Pyxa Node: входная дверь не приняла соединение — <error>", at most once a minute.
  void noteAccept(Logger& log, const boost::system::error_code& ec);

 private:
  std::unordered_map<std::string, Clock::time_point> last_;  // when each address last had a line
};

}  // namespace pyxa::node
