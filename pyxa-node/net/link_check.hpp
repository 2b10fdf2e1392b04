// Whether an outbound channel's link is alive. A link that goes silent
// without a close or reset (a proxy whose upstream died, a NAT or firewall
// that dropped the flow, a line that stopped carrying packets) leaves the
// socket open for many minutes; this check finds it within seconds.
//
// The link counts as alive while bytes arrive from the peer, or while a write
// under way moves forward (a long upload on a slow line is alive as long as
// the socket takes its bytes). After `checkInterval` with nothing received
// it sends a WebSocket ping, which the peer must answer with a pong; after
// `deadAfter` with nothing received and no write moving, the link is dead.
#pragma once

#include "pyxa-node/config.hpp"
#include "pyxa-node/net/ws_connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace pyxa::node {

struct NodeSettings;

// The two settings, read once with their fallbacks.
struct LinkCheckOptions {
  std::chrono::milliseconds checkInterval{DEFAULT_LINK_CHECK_INTERVAL_MS};
  std::chrono::milliseconds deadAfter{DEFAULT_LINK_DEAD_AFTER_MS};

  // `linkCheckIntervalMs` and `linkDeadAfterMs`: a whole number above 0 (a
  // day at most), or the default; the limit is never less than twice the interval.
  static LinkCheckOptions fromSettings(const NodeSettings& settings);
};

// Watches one connection from start() until stop() or its verdict. Made
// with std::make_shared: its timer's handler holds it weakly.
class LinkCheck : public std::enable_shared_from_this<LinkCheck> {
 public:
  // `onDead(silentFor)` runs once, on the loop, when the link is found dead;
  // the check has stopped by then.
  LinkCheck(boost::asio::any_io_executor executor, LinkCheckOptions options,
            std::function<void(std::chrono::milliseconds silentFor)> onDead);
  ~LinkCheck();
  LinkCheck(const LinkCheck&) = delete;
  LinkCheck& operator=(const LinkCheck&) = delete;

  void start(std::shared_ptr<WebSocketConnection> conn);
  void stop();

  // When the last byte from the peer was seen, in ms since the epoch (the
  // start counts as one): a link found dead has been down since then.
  std::int64_t lastHeardMs() const;

 private:
  void arm();
  void tick();

  boost::asio::steady_timer timer_;
  LinkCheckOptions options_;
  std::chrono::milliseconds step_;  // how often the connection's traffic is looked at
  std::function<void(std::chrono::milliseconds)> onDead_;
  std::weak_ptr<WebSocketConnection> conn_;
  WebSocketConnection::Traffic seen_;  // as the last look found it
  std::chrono::steady_clock::time_point heard_;  // last byte received
  std::chrono::steady_clock::time_point moved_;  // last progress of a write under way
  std::chrono::steady_clock::time_point pinged_;
  std::chrono::steady_clock::time_point looked_;  // when the traffic was last looked at
  std::uint64_t generation_ = 0;  // bumped by start and stop, so a late tick knows it is stale
};

}  // namespace pyxa::node
