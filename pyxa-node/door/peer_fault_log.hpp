// Failures of workstation connections that the administrator should see: a
// TLS handshake that failed (a workstation that does not trust the door's
// certificate), a socket error while reading, an accept that failed. At most
// one line per peer address and minute (common/peer_fault_limit.hpp); a
// workstation that simply closes its connection leaves no line.
#pragma once

#include "common/peer_fault_limit.hpp"

#include <string_view>

namespace pyxa::node {

class Logger;
using pyxa::isQuietEnd;

class PeerFaultLog {
 public:
  // Logs "Pyxa Node: рабочее место <peer> — <what>: <error>" when `ec` is a
  // failure and `peer` has had no line in the last minute.
  void note(Logger& log, std::string_view peer, std::string_view what, const boost::system::error_code& ec);
  // Logs "Pyxa Node: входная дверь не приняла соединение — <error>", at most once a minute.
  void noteAccept(Logger& log, const boost::system::error_code& ec);

 private:
  PeerFaultLimit limit_;
};

}  // namespace pyxa::node
