/*
 * Keeps the node's control channel to Pyxa Control and reports the node's status over it. `create`
 * builds the client and then wires the OutboundChannel's open, message and lost hooks back to it.
 * Each new connection probes the local database and sends a hello. A hello_ack starts a heartbeat
 * loop whose ticks probe again and send a heartbeat. Incoming control frames update the shared
 * RuntimeState, and migration frames run and answer on whichever connection is then current. A
 * generation counter and the channel's stopped state let every coroutine tell when it has become
 * stale.
 */
#include "pyxa-node/control/control_client.hpp"

#include "common/json_text.hpp"
#include "common/settings.hpp"
#include "pyxa-node/db/local_db.hpp"
#include "pyxa-node/db/migration.hpp"
#include "pyxa-node/runtime_state.hpp"
#include "pyxa-node/control/system_load.hpp"
#include "pyxa-node/net/ws_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace asio = boost::asio;
namespace json = boost::json;

namespace pyxa::node {

namespace {

// With as_tuple, a cancelled or failed wait returns its error code instead of throwing inside the
// coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Uses the monotonic clock, so measured latency is not disturbed by wall-clock changes.
std::int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A missing key counts the same as a value that isFalsy rejects.
bool isUnset(const json::value* v) { return !v || isFalsy(*v); }

// Every coroutine of the channel takes `self`, which keeps the channel alive while it runs.

}  // namespace

std::optional<double> readSchemaVersion(const json::value& value) { return settings::numberOf(&value); }

// nodeVersion is copied whatever its JSON type. nodeDbVersion is copied only when set, and
// schemaVersion only when it is also a number. A heartbeat interval of 0 or below, or an absent
// one, leaves the member's default in place.
ControlOptions ControlOptions::fromSettings(const NodeSettings& settings) {
  ControlOptions o;
  o.target = ChannelTarget::fromSettings(settings, "controlHost", "localhost", "controlPort");
  o.nodeSecret = settings.text("nodeSecret");
  if (const json::value* v = settings.find("nodeVersion")) o.nodeVersion = *v;
  if (const json::value* v = settings.find("nodeDbVersion"); !isUnset(v)) o.nodeDbVersion = *v;
  if (const json::value* v = settings.find("schemaVersion"); !isUnset(v) && v->is_number()) o.schemaVersion = *v;
  if (const long long interval = settings.integer("heartbeatIntervalMs", 0); interval > 0)
    o.heartbeatIntervalMs = interval;
  o.linkCheck = LinkCheckOptions::fromSettings(settings);
  // The probe pool exists only when database.host is non-empty. Its options come from the database
  // object, or from an empty object when that is missing or not an object.
  if (!settings.text("database.host").empty()) {
    const json::value* db = settings.find("database");
    o.probe = poolOptions(db && db->is_object() ? db->as_object() : json::object{});
    o.probe->max = 1;  // the probe's own single connection, apart from the data channel's pool
  }
  // The whole merged record is kept for migrations, which receive it in runMigrationFrame.
  o.record = settings.values;
  return o;
}

// Hooks are installed after construction because they need a pointer to the finished shared
// object. They hold a weak_ptr so the channel, which owns the hooks, does not keep the client
// alive; a hook that fires after the client is gone does nothing.
std::shared_ptr<PyxaNodeClient> PyxaNodeClient::create(asio::any_io_executor executor, const NodeSettings& settings,
                                                       std::shared_ptr<RuntimeState> state,
                                                       std::shared_ptr<Logger> log, ChannelTuning tuning) {
  auto client = std::shared_ptr<PyxaNodeClient>(new PyxaNodeClient(
      std::move(executor), ControlOptions::fromSettings(settings), std::move(state), std::move(log), std::move(tuning)));
  std::weak_ptr<PyxaNodeClient> weak = client;
  OutboundChannel::Hooks hooks;
  hooks.onOpen = [weak](const std::shared_ptr<WebSocketConnection>& conn) {
    if (auto self = weak.lock())
      asio::co_spawn(self->executor_, self->sendHello(self, conn), self->channel_->reportEscaped());
  };
  hooks.onMessage = [weak](std::string data) {
    if (auto self = weak.lock()) self->onMessage(data);
  };
  hooks.onLost = [weak] {
    if (auto self = weak.lock()) self->stopHeartbeat();
  };
  client->channel_->setHooks(std::move(hooks));
  return client;
}

// A null state is replaced with a fresh RuntimeState, so `state_` is never null afterwards.
PyxaNodeClient::PyxaNodeClient(asio::any_io_executor executor, ControlOptions options,
                               std::shared_ptr<RuntimeState> state, std::shared_ptr<Logger> log, ChannelTuning tuning)
    : executor_(executor),
      options_(std::move(options)),
      state_(state ? std::move(state) : std::make_shared<RuntimeState>()),
      log_(std::move(log)),
      heartbeatTimer_(executor) {
  OutboundChannel::Options channel;
  channel.path = CONTROL_PATH;
  channel.logPrefix = "Pyxa Node: ";
  channel.rejectedText = "рукопожатие отклонено сервером (";
  channel.peerName = "Pyxa Control";
  channel.target = options_.target;
  channel.linkCheck = options_.linkCheck;
  channel.connection.maxMessageBytes = CONTROL_MAX_MESSAGE_BYTES;
  channel.tuning = std::move(tuning);
  channel_ = OutboundChannel::create(executor_, std::move(channel), log_);
  if (options_.probe) probePool_ = std::make_unique<LocalDb>(executor_, *options_.probe, DbLog{});
}

PyxaNodeClient::~PyxaNodeClient() = default;

// Refuses to open the channel at all without a node secret, since the hello carries it.
void PyxaNodeClient::start() {
  if (options_.nodeSecret.empty()) throw std::runtime_error(std::string(NO_SECRET_MESSAGE));
  channel_->start();
}

// The channel is stopped first, so coroutines already running see stopped() and quit. The
// heartbeat generation is then bumped and its timer cancelled. Errors from ending the probe pool
// are swallowed.
void PyxaNodeClient::stop() {
  channel_->stop();
  stopHeartbeat();
  if (probePool_) {
    try {
      probePool_->end();
    } catch (const std::exception&) {
      // Ending the probe pool is best effort.
    }
  }
}

bool PyxaNodeClient::isConnected() const { return channel_->isConnected(); }

asio::awaitable<void> PyxaNodeClient::sendHello([[maybe_unused]] std::shared_ptr<PyxaNodeClient> self,
                                                std::shared_ptr<WebSocketConnection> conn) {
  ProbeResult result = co_await probe();
  // The connection may have closed or been replaced while the probe ran: drop the hello.
  if (channel_->stopped() || conn != channel_->connection() || conn->isClosed()) co_return;
  conn->send(json_text::serialize(buildHello(result)));
}

// Input that is not valid JSON, not an object, or has no string `type` is dropped silently, and so
// are unknown types. A hello_ack restarts the heartbeat rather than adding a second one.
void PyxaNodeClient::onMessage(const std::string& data) {
  boost::system::error_code ec;
  json::value parsed = json_text::parse(data, ec);
  if (ec || !parsed.is_object()) return;
  json::object& frame = parsed.as_object();
  const json::value* typeValue = frame.if_contains("type");
  if (!typeValue || !typeValue->is_string()) return;
  const std::string_view type = typeValue->get_string();
  RuntimeState& state = *state_;
  if (type == "hello_ack") {
    state.applyControlFrame(frame);
    const json::value* factory = frame.if_contains("factoryCode");
    log_->log("Pyxa Node: подключён — завод " + (factory ? detail::jsonText(*factory) : std::string()));
    startHeartbeat();
  } else if (type == "heartbeat_ack") {
    state.applyControlFrame(frame);
    // Latency is measured against the most recent heartbeat sent, not matched to a particular
    // frame. Sent at 1000 ms and acknowledged at 1045 ms, it records 45.
    if (lastHeartbeatSentMs_) lastLatencyMs_ = steadyMs() - *lastHeartbeatSentMs_;
  } else if (type == "control_state") {
    state.applyControlFrame(frame);
  } else if (type == "error") {
    const json::value* message = frame.if_contains("message");
    log_->error("Pyxa Node: сервер вернул ошибку — " + (message ? detail::jsonText(*message) : std::string()));
  } else if (type == "migration") {
    // The frame is moved into the coroutine, which holds a shared_ptr to the client so it can
    // finish after this call returns.
    asio::co_spawn(executor_, runMigrationFrame(shared_from_this(), std::move(frame)), channel_->reportEscaped());
  }
}

asio::awaitable<void> PyxaNodeClient::runMigrationFrame([[maybe_unused]] std::shared_ptr<PyxaNodeClient> self, json::object frame) {
  std::shared_ptr<Logger> log = log_;
  // The lambda holds its own copy of the logger pointer, so it stays usable for as long as the
  // migration keeps the callback.
  DbLog dbLog = [log](bool isError, const std::string& line) {
    if (isError) log->error(line);
    else log->log(line);
  };
  auto running = runMigration(options_.record, std::move(frame), std::move(dbLog));
  json::object result = co_await std::move(running);
  // Sent on whichever connection is current now; none means the log holds the outcome.
  sendCurrent(result);
}

void PyxaNodeClient::sendCurrent(const json::object& frame) {
  if (!channel_->stopped() && channel_->isConnected()) channel_->connection()->send(json_text::serialize(frame));
}

// stopHeartbeat bumps the generation and cancels the timer, so the old loop wakes, sees the
// mismatch and ends. The new loop is started with the new generation.
void PyxaNodeClient::startHeartbeat() {
  stopHeartbeat();
  asio::co_spawn(executor_, heartbeatLoop(shared_from_this(), heartbeatGeneration_), channel_->reportEscaped());
}

void PyxaNodeClient::stopHeartbeat() {
  ++heartbeatGeneration_;
  heartbeatTimer_.cancel();
}

// `next` advances from the loop's start by a fixed step, so ticks stay on schedule. With 10000 ms
// they fall at +10 s, +20 s and so on, whatever delay a wait had.
asio::awaitable<void> PyxaNodeClient::heartbeatLoop([[maybe_unused]] std::shared_ptr<PyxaNodeClient> self, std::uint64_t generation) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::milliseconds(options_.heartbeatIntervalMs);
    heartbeatTimer_.expires_at(next);
    auto [ec] = co_await heartbeatTimer_.async_wait(use_tuple);
    // A newer heartbeat (or none) owns the timer now.
    if (generation != heartbeatGeneration_ || channel_->stopped()) co_return;
    // An error with the generation unchanged only skips this slot and waits for the next one.
    if (ec) continue;
    // Ticks do not wait for each other: a slow probe runs beside the next tick.
    asio::co_spawn(executor_, heartbeatTick(self), channel_->reportEscaped());
  }
}

// The connection is checked again after the probe, because it can drop while the queries run. The
// send time is recorded just before sending, for the latency measurement.
asio::awaitable<void> PyxaNodeClient::heartbeatTick([[maybe_unused]] std::shared_ptr<PyxaNodeClient> self) {
  if (!channel_->connection()) co_return;
  ProbeResult result = co_await probe();
  if (channel_->stopped() || !channel_->isConnected()) co_return;
  lastHeartbeatSentMs_ = steadyMs();
  channel_->connection()->send(json_text::serialize(buildHeartbeat(result)));
}

// Without a probe pool, `connected` stays unset and is reported as null. A failed SELECT 1 reports
// false and skips the version query. A failed or empty version query leaves schemaVersion unset.
asio::awaitable<ProbeResult> PyxaNodeClient::probe() {
  ProbeResult result;
  if (!probePool_ || channel_->stopped()) co_return result;
  auto selectOne = probePool_->query(std::string("SELECT 1"));
  QueryOutcome alive = co_await std::move(selectOne);
  if (!alive) {
    result.connected = false;
    co_return result;
  }
  result.connected = true;
  if (channel_->stopped()) co_return result;
  auto selectVersion = probePool_->query(std::string("SELECT schema_version FROM installation WHERE id = 1"));
  QueryOutcome version = co_await std::move(selectVersion);
  if (version) {
    json::array rows = version.result.rows();
    if (!rows.empty() && rows[0].is_object()) {
      if (const json::value* v = rows[0].as_object().if_contains("schema_version"))
        result.schemaVersion = readSchemaVersion(*v);
    }
  }
  co_return result;
}

// A schema version read from the database wins; otherwise the configured one is used, which may be
// null.
json::value PyxaNodeClient::schemaVersion(const ProbeResult& probe) const {
  if (probe.schemaVersion) return *probe.schemaVersion;
  return options_.schemaVersion;
}

json::object PyxaNodeClient::buildHello(const ProbeResult& probe) const { return buildStatus("hello", probe); }

json::object PyxaNodeClient::buildHeartbeat(const ProbeResult& probe) const {
  return buildStatus("heartbeat", probe);
}

// Both frame types share every field except two: only a hello carries the secret, and only a
// heartbeat carries latencyMs. Values that are not known are sent as JSON null.
json::object PyxaNodeClient::buildStatus(std::string_view type, const ProbeResult& probe) const {
  const bool hello = type == "hello";
  const RuntimeState& state = *state_;
  json::object frame;
  frame["type"] = type;
  if (hello) frame["secret"] = options_.nodeSecret;
  frame["nodeVersion"] = options_.nodeVersion;
  frame["nodeDbVersion"] = options_.nodeDbVersion;
  frame["schemaVersion"] = schemaVersion(probe);
  frame["dbConnected"] = probe.connected ? json::value(*probe.connected) : json::value(nullptr);
  if (!hello) frame["latencyMs"] = lastLatencyMs_ ? json::value(*lastLatencyMs_) : json::value(nullptr);
  frame["localTlsExpiresAt"] = state.localTlsExpiresAt ? json::value(*state.localTlsExpiresAt) : json::value(nullptr);
  frame["localInsecureHttp"] = state.localInsecureHttp;
  frame["systemLoad"] = readSystemLoad();
  return frame;
}

}  // namespace pyxa::node
