// The control channel: the node agent's permanent WebSocket connection to
// Pyxa Control. It identifies the node with its secret (hello), reports
// versions, the local database's state, the entry door's certificate state,
// its measured latency and the machine's load (heartbeat), applies the data
// token and maintenance window it receives to the runtime state, and runs the
// migrations it is sent. It reconnects by itself, waiting 3 s doubling to 60 s.
#pragma once

#include "pg/pool.hpp"
#include "pyxa-node/config.hpp"
#include "pyxa-node/logger.hpp"
#include "pyxa-node/net/outbound_channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pyxa::node {

class LocalDb;
struct RuntimeState;

inline constexpr std::string_view CONTROL_PATH = "/wss/control";
inline constexpr std::int64_t HEARTBEAT_INTERVAL_MS = 10000;
// The channel's frames are small: a larger message is skipped while it is
// read, never buffered.
inline constexpr std::uint64_t CONTROL_MAX_MESSAGE_BYTES = 1 << 20;

inline constexpr std::string_view NO_SECRET_MESSAGE = "Секрет узла не задан (nodeSecret) — подключаться нечем";

// What the database probe found: connected is null without a local database.
struct ProbeResult {
  std::optional<bool> connected;
  std::optional<double> schemaVersion;
};

// The schema version in a `schema_version` value: a finite number, or a text
// that reads whole as one; none otherwise.
std::optional<double> readSchemaVersion(const boost::json::value& value);

// The control channel's settings, read once with each key's fallback.
struct ControlOptions {
  ChannelTarget target;                  // controlHost ("localhost" when not a text), controlPort
  std::string nodeSecret;                // "" when not a text: start refuses
  boost::json::value nodeVersion;        // as the record holds it; null when absent
  boost::json::value nodeDbVersion;      // null when absent, empty, 0 or false
  boost::json::value schemaVersion;      // the setting when it is a number other than 0; else null
  std::int64_t heartbeatIntervalMs = HEARTBEAT_INTERVAL_MS;  // absent, 0 or not a whole number: the default
  LinkCheckOptions linkCheck;
  std::optional<pg::PoolOptions> probe;  // when database.host is set: the probe's pool of one connection
  boost::json::object record;            // the whole record, for the migrations and their own login

  static ControlOptions fromSettings(const NodeSettings& settings);
};

class PyxaNodeClient : public std::enable_shared_from_this<PyxaNodeClient> {
 public:
  // Builds the probe pool (one connection) when `database.host` is set; opens
  // nothing. `state` is the runtime state shared with the data channel (a new
  // one when null).
  static std::shared_ptr<PyxaNodeClient> create(boost::asio::any_io_executor executor, const NodeSettings& settings,
                                                std::shared_ptr<RuntimeState> state, std::shared_ptr<Logger> log,
                                                ChannelTuning tuning = {});
  ~PyxaNodeClient();

  // Throws std::runtime_error(NO_SECRET_MESSAGE) when `nodeSecret` is empty;
  // otherwise begins connecting.
  void start();
  // Stops for good: timers cancelled, probe pool ended, the connection closed
  // with 1000 "client stop"; an attempt under way has its socket destroyed.
  void stop();
  // True while a connection that passed its handshake is current.
  bool isConnected() const;

  // The frames as they would be sent now (the probe result given).
  boost::json::object buildHello(const ProbeResult& probe) const;
  boost::json::object buildHeartbeat(const ProbeResult& probe) const;

  std::int64_t heartbeatIntervalMs() const { return options_.heartbeatIntervalMs; }
  // The wait the next scheduled reconnect will use.
  std::int64_t reconnectDelayMs() const { return channel_->reconnectDelayMs(); }
  std::optional<std::int64_t> lastLatencyMs() const { return lastLatencyMs_; }

 private:
  PyxaNodeClient(boost::asio::any_io_executor executor, ControlOptions options, std::shared_ptr<RuntimeState> state,
                 std::shared_ptr<Logger> log, ChannelTuning tuning);

  boost::asio::awaitable<void> sendHello(std::shared_ptr<PyxaNodeClient> self,
                                         std::shared_ptr<WebSocketConnection> conn);
  void onMessage(const std::string& data);
  void startHeartbeat();
  void stopHeartbeat();
  boost::asio::awaitable<void> heartbeatLoop(std::shared_ptr<PyxaNodeClient> self, std::uint64_t generation);
  boost::asio::awaitable<void> heartbeatTick(std::shared_ptr<PyxaNodeClient> self);
  boost::asio::awaitable<void> runMigrationFrame(std::shared_ptr<PyxaNodeClient> self, boost::json::object frame);
  boost::asio::awaitable<ProbeResult> probe();
  void sendCurrent(const boost::json::object& frame);
  // hello (with the secret) or heartbeat (with the latency), fields in their order.
  boost::json::object buildStatus(std::string_view type, const ProbeResult& probe) const;
  boost::json::value schemaVersion(const ProbeResult& probe) const;

  // Everything below is touched on the event loop only.
  boost::asio::any_io_executor executor_;
  const ControlOptions options_;
  std::shared_ptr<RuntimeState> state_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<OutboundChannel> channel_;
  boost::asio::steady_timer heartbeatTimer_;
  std::uint64_t heartbeatGeneration_ = 0;  // bumped on every start/stop of the heartbeat
  std::unique_ptr<LocalDb> probePool_;
  std::optional<std::int64_t> lastHeartbeatSentMs_;  // ms since epoch
  std::optional<std::int64_t> lastLatencyMs_;        // ms
};

}  // namespace pyxa::node
