/*
 * Sorts out which connection errors count as an ordinary end, and limits fault log lines to one
 * per peer address per PERIOD. A map holds the time each address last had a line, and its size is
 * capped at MAX_PEERS.
 */
#include "common/peer_fault_limit.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

namespace pyxa {

bool isQuietEnd(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  return ec == error::eof || ec == boost::asio::ssl::error::stream_truncated ||
         ec == boost::beast::http::error::end_of_stream || ec == error::operation_aborted ||
         ec == error::connection_reset || ec == error::connection_aborted || ec == error::broken_pipe;
}

bool PeerFaultLimit::admit(std::string_view peer, Clock::time_point now) {
  const std::string key(peer);
  // A known peer is admitted only when PERIOD has passed since its last admitted line. A refused
  // call leaves the stored time unchanged.
  if (auto it = last_.find(key); it != last_.end()) {
    if (now - it->second < PERIOD) return false;
    it->second = now;
    return true;
  }
  // When the map is full, entries older than PERIOD are removed first. If none have expired, a new
  // peer is refused.
  if (last_.size() >= MAX_PEERS) {
    std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= PERIOD; });
    if (last_.size() >= MAX_PEERS) return false;
  }
  last_.emplace(key, now);
  return true;
}

}  // namespace pyxa
