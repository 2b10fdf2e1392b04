#include "pyxa-shift/peer_log.hpp"

#include "common/utf8.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace pyxa::shift {

bool PeerLog::isQuietEnd(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  return ec == error::eof || ec == boost::asio::ssl::error::stream_truncated || ec == error::operation_aborted ||
         ec == error::connection_reset || ec == error::connection_aborted || ec == error::broken_pipe;
}

void PeerLog::failed(const std::string& peer, const std::string& what, const boost::system::error_code& ec,
                     Clock::time_point now) {
  if (isQuietEnd(ec) || !err_) return;
  auto it = lastLine_.find(peer);
  if (it != lastLine_.end() && now - it->second < kInterval) return;
  if (it == lastLine_.end() && lastLine_.size() >= kMaxPeers) {
    std::erase_if(lastLine_, [&](const auto& entry) { return now - entry.second >= kInterval; });
    // Still full: that many peers failed within a minute; this one goes unlogged.
    if (lastLine_.size() >= kMaxPeers) return;
  }
  lastLine_[peer] = now;
  err_("Pyxa Shift: " + what + (peer.empty() ? "" : " " + peer) + " — " + utf8::text(ec.message()));
}

}  // namespace pyxa::shift
