// The data channel: the agent's second outbound WebSocket connection, to Pyxa
// Server. It forwards every workstation request that the entry door collects
// as an `http_request` frame and writes the `http_response` family back to the
// workstation, routes the database frames to the local database, and decides
// when workstations go to the shift service instead.
#pragma once

#include "pyxa-node/config.hpp"
#include "pyxa-node/entry_door.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace boost::asio {
class io_context;
}

namespace pyxa::node {

class DbReply;
struct ReceivedFrame;
class LocalDb;
class Logger;
class WebSocketConnection;

inline constexpr std::string_view DATA_PATH = "/wss/data";
inline constexpr std::int64_t REQUEST_TIMEOUT_MS = 60000;

// Values that tests shorten; the defaults are the product's.
struct DataClientTuning {
  std::chrono::milliseconds requestTimeout{REQUEST_TIMEOUT_MS};
  std::int64_t reconnectMinMs = 3000;
  std::int64_t reconnectMaxMs = 60000;
  std::chrono::milliseconds tlsFilePoll{60000};
  std::string extraCaPem;  // roots trusted for Pyxa Server beside the system's
};

class PyxaNodeDataClient final : public EntryDoorHandler, public std::enable_shared_from_this<PyxaNodeDataClient> {
 public:
  static constexpr std::int64_t RECONNECT_MIN_MS = 3000;
  static constexpr std::int64_t RECONNECT_MAX_MS = 60000;

  // Opens nothing. Without `localDb` the client builds its own local database
  // access when `database.host` is set, and has none otherwise.
  static std::shared_ptr<PyxaNodeDataClient> create(boost::asio::io_context& io, NodeSettings settings,
                                                    std::shared_ptr<Logger> log,
                                                    std::shared_ptr<LocalDb> localDb = nullptr,
                                                    DataClientTuning tuning = {});
  ~PyxaNodeDataClient() override;

  // Starts the entry door (which may throw: missing or expired certificate,
  // port taken), hooks into the data token, then makes the first attempt.
  void start();
  // Ends everything: reconnects, the drain check, the connection (1000
  // "client stop"), the entry door, waiting requests, the token hook, the
  // local database.
  void stop();

  // EntryDoorHandler
  bool isConnected() const override;
  bool shouldUseShift() override;
  void redirectToShift(const DoorRequest& request, const ResponsePtr& res) override;
  void forward(const ResponsePtr& res, std::string method, std::string target, boost::json::object headers,
               EncodedBody body) override;

  // Handles one message as it came from the connection (tests feed frames here).
  void onMessage(std::string_view data);

  // For tests and diagnostics.
  int doorPort() const;
  EntryDoor* entryDoor() { return door_.get(); }
  std::size_t pendingCount() const { return pending_.size(); }
  bool resumingAfterShift() const { return resumingAfterShift_; }
  std::int64_t reconnectDelayMs() const { return reconnectDelay_; }
  // The end of an open planned window in ms since epoch, or 0.
  std::int64_t plannedShiftUntilMs() const;
  bool isPlannedShift() const;

 private:
  PyxaNodeDataClient(boost::asio::io_context& io, NodeSettings settings, std::shared_ptr<Logger> log,
                     std::shared_ptr<LocalDb> localDb, DataClientTuning tuning);

  struct Pending {
    ResponsePtr res;
    std::unique_ptr<boost::asio::steady_timer> timer;
    bool started = false;
  };

  void connect();
  boost::asio::awaitable<void> attempt(std::shared_ptr<PyxaNodeDataClient> self, std::uint64_t generation);
  void onConnected(std::shared_ptr<WebSocketConnection> conn);
  void onClosed(const WebSocketConnection* conn);
  void scheduleReconnect();
  void sendText(std::string text);

  std::optional<Pending> takePending(const std::string& id);
  // Every waiting request gets 502 with `text`, or is cut when its answer has begun.
  void failAllPending(std::string_view text);
  void onRequestTimeout(const std::string& id);
  void onHttpResponse(ReceivedFrame& frame, const std::string& type);
  void onDbFrame(boost::json::object frame);
  boost::asio::awaitable<void> sendDbReply(DbReply& reply);

  void beginResuming();
  void startQueueDrainCheck();
  boost::asio::awaitable<void> drainLoop(std::shared_ptr<PyxaNodeDataClient> self, std::int64_t deadlineMs);
  double readShiftThresholdMs() const;

  boost::asio::io_context& io_;
  NodeSettings config_;
  std::shared_ptr<Logger> log_;
  DataClientTuning tuning_;
  std::shared_ptr<LocalDb> localDb_;
  std::unique_ptr<EntryDoor> door_;

  bool stopped_ = true;
  std::int64_t reconnectDelay_;                    // ms, for the next scheduled attempt
  std::unique_ptr<boost::asio::steady_timer> reconnectTimer_;  // set while a reconnect is scheduled
  bool attempting_ = false;                        // connector or handshake under way
  std::uint64_t generation_ = 0;                   // bumps to orphan an attempt
  boost::asio::cancellation_signal attemptCancel_;
  std::shared_ptr<WebSocketConnection> conn_;      // set while connected
  std::unordered_map<std::string, Pending> pending_;
  std::uint64_t nextRequestId_ = 1;
  std::optional<std::int64_t> disconnectedSince_;  // ms since epoch; none while connected
  std::function<void(const std::string&)> previousDataTokenHandler_;
  std::size_t dbLimitBytes_;
  std::string frameHead_;  // reused for every request frame's head

  // Read once: every workstation request asks the decision.
  double shiftThresholdMs_;   // NaN when the setting is not a number
  std::string shiftAddress_;  // "" when no shift service is configured
  bool resumingAfterShift_ = false;
  bool drainRunning_ = false;
  std::unique_ptr<boost::asio::steady_timer> drainCheckTimer_;
};

}  // namespace pyxa::node
