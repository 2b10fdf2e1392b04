/*
 * Writes rate-limited log lines for workstation connection failures. Quiet ends are filtered
 * before the limiter is asked, so they never use up a peer's slot for the minute.
 */
#include "pyxa-node/door/peer_fault_log.hpp"

#include "common/utf8.hpp"
#include "pyxa-node/logger.hpp"

#include <boost/asio/error.hpp>

namespace pyxa::node {

void PeerFaultLog::note(Logger& log, std::string_view peer, std::string_view what,
                        const boost::system::error_code& ec) {
  if (isQuietEnd(ec) || !limit_.admit(peer, PeerFaultLimit::Clock::now())) return;
  log.error("Pyxa Node: рабочее место " + std::string(peer) + " — " + std::string(what) + ": " +
            utf8::text(ec.message()));
}

void PeerFaultLog::noteAccept(Logger& log, const boost::system::error_code& ec) {
  // No address to tell accepts apart: one key for all of them.
  if (ec == boost::asio::error::operation_aborted || !limit_.admit("", PeerFaultLimit::Clock::now())) return;
  log.error("Pyxa Node: входная дверь не приняла соединение — " + utf8::text(ec.message()));
}

}  // namespace pyxa::node
