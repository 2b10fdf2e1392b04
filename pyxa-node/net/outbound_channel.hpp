// One outbound WebSocket channel of the agent, as both the control and the
// data channel run it: connect (directly or through the proxy), run the
// client handshake on the channel's path, keep the one current connection,
// and after any failure or loss wait 3 s, doubling up to 60 s, each wait
// spread at random by up to 20 % either way so that many agents cut off
// together do not come back in step, before the next attempt; a successful
// handshake brings the wait back to 3 s. The current connection's link is
// watched (LinkCheck): a link found dead is dropped without a close handshake
// and lost like any other. The channel that owns it gives its texts, its path
// and its hooks: what to do with a new connection (its hello), with each
// message and with the loss.
#pragma once

#include "pyxa-node/net/link_check.hpp"
#include "pyxa-node/net/outbound_connect.hpp"
#include "pyxa-node/net/ws_connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pyxa::node {

class Logger;
struct NodeSettings;

inline constexpr std::int64_t RECONNECT_MIN_MS = 3000;
inline constexpr std::int64_t RECONNECT_MAX_MS = 60000;
// How far each reconnect wait is spread at random, as a share of it, either way.
inline constexpr double RECONNECT_SPREAD = 0.2;

// The next reconnect wait after `current`: twice it, at most `max`.
std::int64_t nextReconnectDelay(std::int64_t current, std::int64_t max = RECONNECT_MAX_MS);
// `wait` moved at random by up to `spread` of it, either way.
std::int64_t spreadReconnectDelay(std::int64_t wait, double spread);

// Values that tests shorten; the defaults are the product's.
struct ChannelTuning {
  std::int64_t reconnectMinMs = RECONNECT_MIN_MS;
  std::int64_t reconnectMaxMs = RECONNECT_MAX_MS;
  double reconnectSpread = RECONNECT_SPREAD;  // 0: every wait exactly as scheduled
  std::string extraCaPem;  // roots trusted for the peer beside the system's
};

// Where a channel connects, read from the settings with each key's fallback.
struct ChannelTarget {
  std::string host;
  std::optional<std::uint16_t> port;  // none: the setting is no port, every attempt fails
  std::string portShown;              // the setting as the failure line shows it
  bool tls = false;                   // only the boolean true
  bool rejectUnauthorized = true;     // off only for the boolean false
  ProxyOptions proxy;

  // `hostKey` falls back to `hostFallback` when it is not a text.
  static ChannelTarget fromSettings(const NodeSettings& settings, std::string_view hostKey,
                                    std::string_view hostFallback, std::string_view portKey);
};

class OutboundChannel : public std::enable_shared_from_this<OutboundChannel> {
 public:
  struct Options {
    std::string path;          // of the handshake request
    std::string logPrefix;     // "Pyxa Node: ", "Pyxa Node (данные): "
    std::string rejectedText;  // after the prefix, before the reply's first line and ")"
    std::string peerName;      // "Pyxa Control", "Pyxa Server": in the line of a link found dead
    ChannelTarget target;
    LinkCheckOptions linkCheck;
    WebSocketConnection::Options connection;
    ChannelTuning tuning;
  };
  // What the owning channel does; each runs on the loop, none is required.
  struct Hooks {
    // Asked before each attempt; false makes no attempt and schedules none.
    std::function<bool()> mayAttempt;
    // A handshake succeeded: the connection is current and started.
    std::function<void(const std::shared_ptr<WebSocketConnection>&)> onOpen;
    std::function<void(std::string data)> onMessage;
    // The current connection closed (also by stop); a reconnect follows unless stopped.
    std::function<void()> onLost;
  };

  static std::shared_ptr<OutboundChannel> create(boost::asio::any_io_executor executor, Options options,
                                                 std::shared_ptr<Logger> log);
  void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  // Clears the stopped mark and makes an attempt.
  void start();
  // Stops for good: the pending reconnect is cancelled, an attempt under way
  // loses its socket, the connection is closed with 1000 "client stop".
  void stop();
  // An attempt, unless stopped, connected, waiting to reconnect or attempting.
  void connectIfIdle();
  // An attempt now, unless stopped.
  void connect();

  bool stopped() const { return stopped_; }
  bool isConnected() const { return connection_ && !connection_->isClosed(); }
  // The current connection, or null.
  const std::shared_ptr<WebSocketConnection>& connection() const { return connection_; }
  // The wait the next scheduled reconnect will use, before its spread.
  std::int64_t reconnectDelayMs() const { return reconnectDelayMs_; }
  // Since when the link has been down, in ms since the epoch, as the loss
  // hook sees it: the moment of the loss, or for a link found dead the last
  // byte heard from the peer.
  std::int64_t lostSinceMs() const { return lostSinceMs_; }
  // The completion handler for the owner's coroutines: what escapes one is logged.
  std::function<void(std::exception_ptr)> reportEscaped() const;

 private:
  OutboundChannel(boost::asio::any_io_executor executor, Options options, std::shared_ptr<Logger> log);

  boost::asio::awaitable<void> attempt(std::shared_ptr<OutboundChannel> self, std::uint64_t generation);
  // The attempt failed: its line (when any) is logged and a reconnect scheduled.
  void attemptFailed(const std::string& line);
  void onOpen(ByteStreamPtr stream);
  void makeLinkCheck();
  void onClosed(const WebSocketConnection* conn);
  // The link check's verdict on the current connection.
  void onLinkDead(std::chrono::milliseconds silentFor);
  // What escaped an attempt has been reported: the attempt ends as a failed one.
  void attemptEscaped(std::uint64_t generation);
  void scheduleReconnect();

  // Everything below is touched on the event loop only.
  boost::asio::any_io_executor executor_;
  Options options_;
  std::shared_ptr<Logger> log_;
  Hooks hooks_;
  bool stopped_ = true;
  std::int64_t reconnectDelayMs_;          // the wait of the next scheduled reconnect
  bool reconnectPending_ = false;
  boost::asio::steady_timer reconnectTimer_;
  bool attempting_ = false;                // connector or handshake under way
  std::uint64_t generation_ = 0;           // bumped per attempt and by stop, so a late attempt knows it is stale
  boost::asio::cancellation_signal attemptCancel_;
  ByteStream* handshakeStream_ = nullptr;  // the attempt's stream while its handshake runs (owned by the attempt)
  std::shared_ptr<WebSocketConnection> connection_;
  std::shared_ptr<LinkCheck> linkCheck_;
  std::optional<std::int64_t> deadSinceMs_;  // set while a connection found dead is being dropped
  std::int64_t lostSinceMs_ = 0;
};

}  // namespace pyxa::node
