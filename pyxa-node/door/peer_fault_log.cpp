#include "pyxa-node/door/peer_fault_log.hpp"

#include "common/utf8.hpp"
#include "pyxa-node/logger.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

namespace pyxa::node {

bool isQuietEnd(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  return ec == error::eof || ec == boost::asio::ssl::error::stream_truncated ||
         ec == boost::beast::http::error::end_of_stream || ec == error::operation_aborted ||
         ec == error::connection_reset;
}

bool PeerFaultLog::admit(std::string_view peer, Clock::time_point now) {
  const std::string key(peer);
  if (auto it = last_.find(key); it != last_.end()) {
    if (now - it->second < PERIOD) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= MAX_PEERS) {
    std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= PERIOD; });
    if (last_.size() >= MAX_PEERS) return false;
  }
  last_.emplace(key, now);
  return true;
}

void PeerFaultLog::note(Logger& log, std::string_view peer, std::string_view what,
                        const boost::system::error_code& ec) {
  if (isQuietEnd(ec) || !admit(peer, Clock::now())) return;
  log.error("Pyxa Node: рабочее место " + std::string(peer) + " — " + std::string(what) + ": " +
            utf8::text(ec.message()));
}

void PeerFaultLog::noteAccept(Logger& log, const boost::system::error_code& ec) {
  // No address to tell accepts apart: one key for all of them.
  if (ec == boost::asio::error::operation_aborted || !admit("", Clock::now())) return;
  log.error("Pyxa Node: входная дверь не приняла соединение — " + utf8::text(ec.message()));
}

}  // namespace pyxa::node
