/*
 * Keeps one outbound WebSocket control channel to the server. Each attempt connects, handshakes,
 * then sends a hello with a database probe, and heartbeats start once the server acknowledges it.
 * Any failure or close schedules a reconnect after a doubling delay. stopped_, attemptGeneration_
 * and heartbeatGeneration_ let coroutines that resume after stop or after a newer attempt see that
 * they are stale. Instances must come from create, because methods call shared_from_this, and
 * start requires nodeSecret.
 */
#include "pyxa-node/client.hpp"

#include "common/json_text.hpp"
#include "common/settings.hpp"
#include "pyxa-node/local_db.hpp"
#include "pyxa-node/migration.hpp"
#include "pyxa-node/outbound_connect.hpp"
#include "pyxa-node/runtime_state.hpp"
#include "pyxa-node/system_load.hpp"
#include "pyxa-node/ws_protocol.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace asio = boost::asio;
namespace json = boost::json;

namespace pyxa::node {

namespace {

// Makes co_await yield the error in a tuple instead of throwing, so a cancelled timer wait returns
// a code.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Monotonic milliseconds for the latency figure, unaffected by changes to the wall clock.
std::int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// True for a missing key (null pointer) or a value isFalsy rejects.
bool isUnset(const json::value* v) { return !v || isFalsy(*v); }

// Every coroutine of the channel takes `self`, which keeps the channel alive while it runs.

// Reports errors of spawned coroutines that escaped them: none should.
auto reportEscaped(std::shared_ptr<Logger> log) {
  // The completion handler given to every co_spawn here.
  return logEscaped(std::move(log), "Pyxa Node: ошибка канала —");
}

}  // namespace

// Doubles the delay but never beyond RECONNECT_MAX_MS: with a cap of 30000, 20000 gives 30000, not
// 40000.
std::int64_t nextReconnectDelay(std::int64_t current) {
  return current * 2 > RECONNECT_MAX_MS ? RECONNECT_MAX_MS : current * 2;
}

std::optional<double> readSchemaVersion(const json::value& value) { return settings::numberOf(&value); }

std::shared_ptr<PyxaNodeClient> PyxaNodeClient::create(asio::any_io_executor executor, NodeSettings settings,
                                                       std::shared_ptr<Logger> log) {
  // Owned by a shared_ptr from the start, which the later shared_from_this calls require.
  return std::shared_ptr<PyxaNodeClient>(new PyxaNodeClient(std::move(executor), std::move(settings), std::move(log)));
}

// A non-positive heartbeat interval falls back to HEARTBEAT_INTERVAL_MS, and a missing
// RuntimeState is created, so later dereferences find one. The probe pool exists only when
// database.host is set; without it probes report nothing.
PyxaNodeClient::PyxaNodeClient(asio::any_io_executor executor, NodeSettings settings, std::shared_ptr<Logger> log)
    : executor_(executor),
      settings_(std::move(settings)),
      log_(std::move(log)),
      heartbeatIntervalMs_(settings_.integer("heartbeatIntervalMs", 0)),
      reconnectTimer_(executor),
      heartbeatTimer_(executor) {
  if (heartbeatIntervalMs_ <= 0) heartbeatIntervalMs_ = HEARTBEAT_INTERVAL_MS;
  if (!settings_.runtimeState) settings_.runtimeState = std::make_shared<RuntimeState>();
  if (!settings_.text("database.host").empty()) {
    const json::value* db = settings_.find("database");
    pg::PoolOptions options = poolOptions(db && db->is_object() ? db->as_object() : json::object{});
    options.max = 1;  // the probe's own single connection, apart from the data channel's pool
    probePool_ = std::make_unique<LocalDb>(executor_, options, DbLog{});
  }
}

PyxaNodeClient::~PyxaNodeClient() = default;

// Throws before connecting when there is no secret; clearing stopped_ lets a stopped client start
// again.
void PyxaNodeClient::start() {
  if (settings_.text("nodeSecret").empty()) throw std::runtime_error(std::string(NO_SECRET_MESSAGE));
  stopped_ = false;
  connect();
}

// The new generation makes any attempt still connecting or handshaking treat itself as stale when
// it resumes. The cancelled reconnect timer calls back with an error and does nothing. connection_
// is moved out before closing, so onClosed sees a connection that is no longer current and
// schedules no reconnect.
void PyxaNodeClient::stop() {
  stopped_ = true;
  ++attemptGeneration_;
  // A handshake under way loses its socket now; an outbound connection still
  // being made is destroyed when it completes.
  if (handshakeStream_) handshakeStream_->close();
  reconnectTimer_.cancel();
  reconnectPending_ = false;
  stopHeartbeat();
  if (probePool_) {
    try {
      probePool_->end();
    } catch (const std::exception&) {
      // Ending the probe pool is best effort.
    }
  }
  if (auto conn = std::move(connection_)) conn->close(1000, "client stop");
}

bool PyxaNodeClient::isConnected() const { return connection_ && !connection_->isClosed(); }

// The attempt carries the current generation, which it compares after each await.
void PyxaNodeClient::connect() {
  if (stopped_) return;
  asio::co_spawn(executor_, attempt(shared_from_this(), attemptGeneration_), reportEscaped(log_));
}

// Settings are read again on each attempt, so changed values apply at the next reconnect.
asio::awaitable<void> PyxaNodeClient::attempt([[maybe_unused]] std::shared_ptr<PyxaNodeClient> self, std::uint64_t generation) {
  OutboundOptions options;
  options.host = settings_.text("controlHost", "localhost");
  const json::value* rawPort = settings_.find("controlPort");
  const std::optional<std::uint16_t> port = portOf(rawPort);
  if (!port) {
    // A port that is no number or out of range cannot be dialled: the attempt fails like any other.
    log_->error("Pyxa Node: не удалось установить соединение — некорректный порт " +
                (rawPort ? detail::jsonText(*rawPort) : std::string("undefined")));
    scheduleReconnect();
    co_return;
  }
  options.port = *port;
  options.tls = settings_.isTrue("tls");
  options.rejectUnauthorized = settings_.isNotFalse("tlsRejectUnauthorized");
  options.proxy = proxyFromSettings(settings_.values);
  // For example "localhost:443", passed to the handshake as the host text.
  const std::string hostText = options.host + ":" + std::to_string(*port);
  // Awaitables are made in statements of their own: no temporaries live inside a co_await expression.
  auto connecting = connectOutbound(std::move(options));
  OutboundResult result = co_await std::move(connecting);
  const bool stale = stopped_ || generation != attemptGeneration_;
  if (stale) {
    if (result.stream) result.stream->close();
    co_return;
  }
  if (!result) {
    log_->error("Pyxa Node: не удалось установить соединение — " + result.error);
    scheduleReconnect();
    co_return;
  }
  std::unique_ptr<ByteStream> stream = std::move(result.stream);
  auto handshaking = performClientHandshake(*stream, hostText, CONTROL_PATH);
  // Set only while the handshake runs, so stop() can close that socket.
  handshakeStream_ = stream.get();
  ClientHandshakeResult handshake = co_await std::move(handshaking);
  handshakeStream_ = nullptr;
  if (stopped_ || generation != attemptGeneration_) {
    stream->close();
    co_return;
  }
  // Every outcome other than acceptance closes the stream and schedules a reconnect.
  switch (handshake.outcome) {
    case ClientHandshakeResult::Outcome::accepted:
      onOpen(std::move(stream));
      break;
    case ClientHandshakeResult::Outcome::rejected:
      log_->error("Pyxa Node: рукопожатие отклонено сервером (" + handshake.firstLine + ")");
      stream->close();
      scheduleReconnect();
      break;
    case ClientHandshakeResult::Outcome::failed:
      // A peer that just hangs up is a plain close; anything else is a socket error.
      if (handshake.error != asio::error::eof)
        log_->error("Pyxa Node: ошибка соединения — " + handshake.error.message());
      stream->close();
      scheduleReconnect();
      break;
  }
}

// The delay returns to its minimum only after a successful handshake, so repeated failures keep it
// growing. Handlers hold weak pointers, so the connection keeps the client alive neither way;
// onClose passes its own connection so onClosed can ignore old ones.
void PyxaNodeClient::onOpen(std::unique_ptr<ByteStream> stream) {
  auto conn = WebSocketConnection::make(std::move(stream), WebSocketConnection::Role::client);
  connection_ = conn;
  reconnectDelayMs_ = RECONNECT_MIN_MS;
  std::weak_ptr<PyxaNodeClient> weakSelf = shared_from_this();
  std::weak_ptr<WebSocketConnection> weakConn = conn;
  WebSocketConnection::Handlers handlers;
  handlers.onMessage = [weakSelf](std::string data, bool) {
    if (auto self = weakSelf.lock()) self->onMessage(data);
  };
  handlers.onClose = [weakSelf, weakConn](int, std::string) {
    auto self = weakSelf.lock();
    auto closed = weakConn.lock();
    if (self && closed) self->onClosed(closed);
  };
  // A socket error is logged twice (as the socket's, then as the channel's); a decoding failure once.
  handlers.onSocketError = [weakSelf](std::string message) {
    if (auto self = weakSelf.lock()) self->log_->error("Pyxa Node: ошибка соединения — " + message);
  };
  handlers.onError = [weakSelf](std::string message) {
    if (auto self = weakSelf.lock()) self->log_->error("Pyxa Node: ошибка канала — " + message);
  };
  conn->setHandlers(std::move(handlers));
  conn->start();
  asio::co_spawn(executor_, sendHello(shared_from_this(), conn), reportEscaped(log_));
}

asio::awaitable<void> PyxaNodeClient::sendHello([[maybe_unused]] std::shared_ptr<PyxaNodeClient> self,
                                                std::shared_ptr<WebSocketConnection> conn) {
  // The probe may take a while before the hello is built.
  ProbeResult result = co_await probe();
  // The connection may have closed or been replaced while the probe ran: drop the hello.
  if (stopped_ || conn != connection_ || conn->isClosed()) co_return;
  conn->send(json_text::serialize(buildHello(result)));
}

void PyxaNodeClient::onClosed(const std::shared_ptr<WebSocketConnection>& conn) {
  if (conn != connection_) return;  // an older connection, or one that stop() already let go
  stopHeartbeat();
  connection_.reset();
  scheduleReconnect();
}

// Frames that fail to parse, are not objects, or have no string type are ignored, as are unknown
// types. Latency is measured from the most recent heartbeat sent.
void PyxaNodeClient::onMessage(const std::string& data) {
  boost::system::error_code ec;
  json::value parsed = json_text::parse(data, ec);
  if (ec || !parsed.is_object()) return;
  json::object& frame = parsed.as_object();
  const json::value* typeValue = frame.if_contains("type");
  if (!typeValue || !typeValue->is_string()) return;
  const std::string_view type = typeValue->get_string();
  RuntimeState& state = *settings_.runtimeState;
  if (type == "hello_ack") {
    state.applyControlFrame(frame);
    const json::value* factory = frame.if_contains("factoryCode");
    log_->log("Pyxa Node: подключён — завод " + (factory ? detail::jsonText(*factory) : std::string()));
    startHeartbeat();
  } else if (type == "heartbeat_ack") {
    state.applyControlFrame(frame);
    if (lastHeartbeatSentMs_) lastLatencyMs_ = steadyMs() - *lastHeartbeatSentMs_;
  } else if (type == "control_state") {
    state.applyControlFrame(frame);
  } else if (type == "error") {
    const json::value* message = frame.if_contains("message");
    log_->error("Pyxa Node: сервер вернул ошибку — " + (message ? detail::jsonText(*message) : std::string()));
  } else if (type == "migration") {
    // A migration runs in its own coroutine so further frames are handled meanwhile; it takes
    // ownership of the parsed frame.
    asio::co_spawn(executor_, runMigrationFrame(shared_from_this(), std::move(frame)), reportEscaped(log_));
  }
}

asio::awaitable<void> PyxaNodeClient::runMigrationFrame([[maybe_unused]] std::shared_ptr<PyxaNodeClient> self, json::object frame) {
  std::shared_ptr<Logger> log = log_;
  // Captures its own copy of the logger pointer, so the callback does not refer to the client.
  DbLog dbLog = [log](bool isError, const std::string& line) {
    if (isError) log->error(line);
    else log->log(line);
  };
  auto running = runMigration(settings_.values, std::move(frame), std::move(dbLog));
  json::object result = co_await std::move(running);
  // Sent on whichever connection is current now; none means the log holds the outcome.
  sendCurrent(result);
}

// Without an open connection, or after stop, the frame is dropped.
void PyxaNodeClient::sendCurrent(const json::object& frame) {
  if (!stopped_ && connection_ && !connection_->isClosed()) connection_->send(json_text::serialize(frame));
}

// reconnectPending_ keeps two failures of the same attempt from scheduling two reconnects. The
// current delay is used and the next one doubled; the log rounds to seconds, so (1500 + 500) /
// 1000 gives 2.
void PyxaNodeClient::scheduleReconnect() {
  if (stopped_ || reconnectPending_) return;
  const std::int64_t wait = reconnectDelayMs_;
  reconnectDelayMs_ = nextReconnectDelay(reconnectDelayMs_);
  reconnectPending_ = true;
  log_->log("Pyxa Node: повтор подключения через " + std::to_string((wait + 500) / 1000) + " с");
  reconnectTimer_.expires_after(std::chrono::milliseconds(wait));
  std::weak_ptr<PyxaNodeClient> weakSelf = shared_from_this();
  reconnectTimer_.async_wait([weakSelf](boost::system::error_code ec) {
    auto self = weakSelf.lock();
    if (!self || ec) return;
    self->reconnectPending_ = false;
    self->connect();
  });
}

// Stopping first makes any earlier loop see that its generation is outdated; the new loop gets the
// incremented one.
void PyxaNodeClient::startHeartbeat() {
  stopHeartbeat();
  asio::co_spawn(executor_, heartbeatLoop(shared_from_this(), heartbeatGeneration_), reportEscaped(log_));
}

void PyxaNodeClient::stopHeartbeat() {
  ++heartbeatGeneration_;
  // Cancelling wakes a waiting loop, which then finds its generation outdated and exits.
  heartbeatTimer_.cancel();
}

asio::awaitable<void> PyxaNodeClient::heartbeatLoop([[maybe_unused]] std::shared_ptr<PyxaNodeClient> self, std::uint64_t generation) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Deadlines are absolute, so time spent in a tick does not shift the schedule; deadlines that
    // fell behind fire at once.
    next += std::chrono::milliseconds(heartbeatIntervalMs_);
    heartbeatTimer_.expires_at(next);
    auto [ec] = co_await heartbeatTimer_.async_wait(use_tuple);
    // A newer heartbeat (or none) owns the timer now.
    if (generation != heartbeatGeneration_ || stopped_) co_return;
    // An error with the generation unchanged only skips that tick.
    if (ec) continue;
    // Ticks do not wait for each other: a slow probe runs beside the next tick.
    asio::co_spawn(executor_, heartbeatTick(self), reportEscaped(log_));
  }
}

// Checks the connection again after the probe, since it may have closed meanwhile; the send time
// is recorded just before sending.
asio::awaitable<void> PyxaNodeClient::heartbeatTick([[maybe_unused]] std::shared_ptr<PyxaNodeClient> self) {
  if (!connection_) co_return;
  ProbeResult result = co_await probe();
  if (stopped_ || !connection_ || connection_->isClosed()) co_return;
  lastHeartbeatSentMs_ = steadyMs();
  connection_->send(json_text::serialize(buildHeartbeat(result)));
}

// Without a pool, or after stop, both fields stay unset and the frames carry null. If SELECT 1
// fails, connected is false and the schema version comes from the settings.
asio::awaitable<ProbeResult> PyxaNodeClient::probe() {
  ProbeResult result;
  if (!probePool_ || stopped_) co_return result;
  auto selectOne = probePool_->query(std::string("SELECT 1"));
  QueryOutcome alive = co_await std::move(selectOne);
  if (!alive) {
    result.connected = false;
    co_return result;
  }
  result.connected = true;
  if (stopped_) co_return result;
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

// A missing or falsy setting is sent as null.
json::value PyxaNodeClient::nodeDbVersion() const {
  const json::value* v = settings_.find("nodeDbVersion");
  if (isUnset(v)) return nullptr;
  return *v;
}

// The probed version wins; otherwise the setting is used only if it is a number.
json::value PyxaNodeClient::schemaVersion(const ProbeResult& probe) const {
  if (probe.schemaVersion) return *probe.schemaVersion;
  const json::value* v = settings_.find("schemaVersion");
  if (isUnset(v) || !v->is_number()) return nullptr;
  return *v;
}

json::object PyxaNodeClient::buildHello(const ProbeResult& probe) const { return buildStatus("hello", probe); }

json::object PyxaNodeClient::buildHeartbeat(const ProbeResult& probe) const {
  return buildStatus("heartbeat", probe);
}

// A hello carries the secret and no latency; a heartbeat carries latencyMs and no secret. Unknown
// values are sent as null.
json::object PyxaNodeClient::buildStatus(std::string_view type, const ProbeResult& probe) const {
  const bool hello = type == "hello";
  const RuntimeState& state = *settings_.runtimeState;
  json::object frame;
  frame["type"] = type;
  if (hello) frame["secret"] = settings_.text("nodeSecret");
  const json::value* version = settings_.find("nodeVersion");
  frame["nodeVersion"] = version ? *version : json::value(nullptr);
  frame["nodeDbVersion"] = nodeDbVersion();
  frame["schemaVersion"] = schemaVersion(probe);
  frame["dbConnected"] = probe.connected ? json::value(*probe.connected) : json::value(nullptr);
  if (!hello) frame["latencyMs"] = lastLatencyMs_ ? json::value(*lastLatencyMs_) : json::value(nullptr);
  frame["localTlsExpiresAt"] = state.localTlsExpiresAt ? json::value(*state.localTlsExpiresAt) : json::value(nullptr);
  frame["localInsecureHttp"] = state.localInsecureHttp;
  frame["systemLoad"] = readSystemLoad();
  return frame;
}

}  // namespace pyxa::node
