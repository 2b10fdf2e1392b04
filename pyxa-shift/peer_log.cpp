/*
 * Logs connection failures of peers as one line each, dropping quiet ends, all lines when no
 * writer is set, and peers over their limit.
 */
#include "pyxa-shift/peer_log.hpp"

#include "common/utf8.hpp"

namespace pyxa::shift {

void PeerLog::failed(const std::string& peer, const std::string& what, const boost::system::error_code& ec,
                     Clock::time_point now) {
  if (isQuietEnd(ec) || !err_ || !limit_.admit(peer, now)) return;
  err_("Pyxa Shift: " + what + (peer.empty() ? "" : " " + peer) + " — " + utf8::text(ec.message()));
}

}  // namespace pyxa::shift
