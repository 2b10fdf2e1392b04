// The data channel: the agent's second outbound WebSocket connection, to Pyxa
// Server. It forwards every workstation request that the entry door collects
// as an `http_request` frame and writes the `http_response` family back to the
// workstation, routes the database frames to the local database, and decides
// when workstations go to the shift service instead.
#pragma once

#include "pyxa-node/config.hpp"
#include "pyxa-node/data/http_frames.hpp"
#include "pyxa-node/door/entry_door.hpp"
#include "pyxa-node/net/outbound_channel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace pyxa::node {

class DbReply;
class LocalDb;
class Logger;
struct RuntimeState;
class WebSocketConnection;

inline constexpr std::string_view DATA_PATH = "/wss/data";
inline constexpr std::int64_t REQUEST_TIMEOUT_MS = 60000;

// Values that tests shorten, beside the channel's; the defaults are the product's.
struct DataClientTuning : ChannelTuning {
  std::chrono::milliseconds requestTimeout{REQUEST_TIMEOUT_MS};
  std::chrono::milliseconds tlsFilePoll = EntryDoorOptions{}.filePoll;
  std::chrono::milliseconds doorOutputStall = EntryDoorOptions{}.outputStall;
  std::chrono::milliseconds doorKeepAliveIdle = EntryDoorOptions{}.keepAliveIdle;
  std::size_t doorAnswerBacklogBytes = EntryDoorOptions{}.answerBacklogBytes;
  std::size_t doorBacklogBytes = EntryDoorOptions{}.doorBacklogBytes;
};

// The data channel's settings, read once with each key's fallback.
struct DataClientOptions {
  ChannelTarget target;     // dataHost ("" when not a text), dataPort
  LinkCheckOptions linkCheck;
  std::string nodeVersion;  // "" when not a text
  // How long the channel must have been down before workstations go to the
  // shift service; absent: the default; not a number: NaN, which never switches.
  double shiftThresholdMs = static_cast<double>(DEFAULT_SHIFT_SWITCH_THRESHOLD_MS);
  std::string shiftAddress;  // "" when no shift service is configured
  // The drain check's period and longest wait; 0, less or not a whole number: the default.
  std::int64_t drainCheckIntervalMs = DEFAULT_SHIFT_DRAIN_CHECK_INTERVAL_MS;
  std::int64_t drainMaxWaitMs = DEFAULT_SHIFT_DRAIN_MAX_WAIT_MS;
  std::size_t dbLimitBytes = 0;                  // maxDbResponseBytes, as dbResponseLimit reads it
  std::optional<boost::json::object> database;  // when database.host is set: the local database's group
  EntryDoorOptions door;

  static DataClientOptions fromSettings(const NodeSettings& settings);
};

class PyxaNodeDataClient final : public EntryDoorHandler, public std::enable_shared_from_this<PyxaNodeDataClient> {
 public:
  // Opens nothing. Without `localDb` the client builds its own local database
  // access when `database.host` is set, and has none otherwise. `state` is
  // the runtime state shared with the control channel (a new one when null).
  static std::shared_ptr<PyxaNodeDataClient> create(boost::asio::io_context& io, const NodeSettings& settings,
                                                    std::shared_ptr<RuntimeState> state, std::shared_ptr<Logger> log,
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
  void forward(const ResponsePtr& res, std::string_view method, std::string_view target, std::string_view headers,
               std::string body) override;

  // Handles one message as it came from the connection (tests feed frames here).
  void onMessage(std::string data);

  // For tests and diagnostics.
  int doorPort() const;
  const FrameReader& frameReader() const { return frames_; }
  EntryDoor* entryDoor() { return door_.get(); }
  std::size_t pendingCount() const { return pending_.size(); }
  bool resumingAfterShift() const { return resumingAfterShift_; }
  std::int64_t reconnectDelayMs() const { return channel_->reconnectDelayMs(); }
  // The end of an open planned window in ms since epoch, or 0.
  std::int64_t plannedShiftUntilMs() const;
  bool isPlannedShift() const;

 private:
  PyxaNodeDataClient(boost::asio::io_context& io, DataClientOptions options, std::shared_ptr<RuntimeState> state,
                     std::shared_ptr<Logger> log, std::shared_ptr<LocalDb> localDb, DataClientTuning tuning);

  // A forwarded request waiting for its answer, under its request_id's
  // number; the id's random part tells a stale or foreign answer apart.
  struct Pending {
    ResponsePtr res;
    std::array<char, 8> tag{};
    std::chrono::steady_clock::time_point deadline;
    bool started = false;
  };
  using PendingMap = std::map<std::uint64_t, Pending>;  // in the order sent: the oldest times out first

  // The channel's hooks: an attempt only with a data token; hello on a new connection; the loss.
  bool mayAttempt();
  void onConnected(const std::shared_ptr<WebSocketConnection>& conn);
  void onClosed();
  void sendText(std::string text);

  // The waiting request whose request_id is `id`, or end.
  PendingMap::iterator findPending(std::string_view id);
  Pending takePending(PendingMap::iterator it);
  // Aborts an answer that could not be written; one refused because its
  // workstation fell too far behind gets a log line naming request `id`.
  void cut(Pending entry, std::string_view id);
  // Every waiting request gets 502 with `text`, or is cut when its answer has begun.
  void failAllPending(std::string_view text);
  // One timer for every waiting request: all wait as long, so the oldest
  // one's deadline is the next.
  void armTimeouts();
  void onTimeouts();
  void onFrame(ReceivedFrame& frame);
  void onHttpResponse(ReceivedFrame& frame, std::string_view type);
  void onDbFrame(boost::json::object frame);
  boost::asio::awaitable<void> sendDbReply(DbReply& reply);

  void beginResuming();
  void startQueueDrainCheck();
  boost::asio::awaitable<void> drainLoop(std::shared_ptr<PyxaNodeDataClient> self, std::int64_t deadlineMs);

  boost::asio::io_context& io_;
  const DataClientOptions options_;
  std::shared_ptr<RuntimeState> state_;
  std::shared_ptr<Logger> log_;
  DataClientTuning tuning_;
  std::shared_ptr<OutboundChannel> channel_;
  const std::shared_ptr<WebSocketConnection>& conn_;  // the channel's current connection; null while down
  std::shared_ptr<LocalDb> localDb_;
  std::unique_ptr<EntryDoor> door_;

  bool stopped_ = true;
  PendingMap pending_;
  std::uint64_t nextRequestId_ = 1;
  boost::asio::steady_timer timeoutTimer_;
  bool timeoutArmed_ = false;
  std::optional<std::int64_t> disconnectedSince_;  // ms since epoch; none while connected
  std::function<void(const std::string&)> previousDataTokenHandler_;
  std::string frameHead_;  // reused for every request frame's head
  FrameReader frames_;  // every received frame's members

  bool resumingAfterShift_ = false;
  bool drainRunning_ = false;
  std::unique_ptr<boost::asio::steady_timer> drainCheckTimer_;
};

}  // namespace pyxa::node
