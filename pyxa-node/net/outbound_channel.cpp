#include "pyxa-node/net/outbound_channel.hpp"

#include "common/random.hpp"
#include "common/time.hpp"
#include "pyxa-node/config.hpp"
#include "pyxa-node/logger.hpp"
#include "pyxa-node/net/ws_handshake.hpp"
#include "platform/loop.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>

#include <chrono>
#include <cmath>
#include <cstring>

namespace asio = boost::asio;

namespace pyxa::node {

std::int64_t nextReconnectDelay(std::int64_t current, std::int64_t max) {
  return current * 2 > max ? max : current * 2;
}

std::int64_t spreadReconnectDelay(std::int64_t wait, double spread) {
  if (spread <= 0) return wait;
  unsigned char bytes[4];
  random::fillFromPool(bytes, sizeof bytes);
  std::uint32_t draw;
  std::memcpy(&draw, bytes, sizeof draw);
  const double unit = static_cast<double>(draw) / 4294967295.0;  // 0 to 1
  return std::llround(static_cast<double>(wait) * (1 + spread * (2 * unit - 1)));
}

ChannelTarget ChannelTarget::fromSettings(const NodeSettings& settings, std::string_view hostKey,
                                          std::string_view hostFallback, std::string_view portKey) {
  ChannelTarget t;
  t.host = settings.text(hostKey, hostFallback);
  const boost::json::value* rawPort = settings.find(portKey);
  t.port = portOf(rawPort);
  t.portShown = rawPort ? detail::jsonText(*rawPort) : std::string("undefined");
  t.tls = settings.isTrue("tls");
  t.rejectUnauthorized = settings.isNotFalse("tlsRejectUnauthorized");
  t.proxy = proxyFromSettings(settings.values);
  return t;
}

std::shared_ptr<OutboundChannel> OutboundChannel::create(asio::any_io_executor executor, Options options,
                                                         std::shared_ptr<Logger> log) {
  return std::shared_ptr<OutboundChannel>(new OutboundChannel(std::move(executor), std::move(options), std::move(log)));
}

OutboundChannel::OutboundChannel(asio::any_io_executor executor, Options options, std::shared_ptr<Logger> log)
    : executor_(executor),
      options_(std::move(options)),
      log_(std::move(log)),
      reconnectDelayMs_(options_.tuning.reconnectMinMs),
      reconnectTimer_(executor) {}

void OutboundChannel::makeLinkCheck() {
  std::weak_ptr<OutboundChannel> weak = weak_from_this();
  linkCheck_ = std::make_shared<LinkCheck>(executor_, options_.linkCheck, [weak](std::chrono::milliseconds silent) {
    if (auto self = weak.lock()) self->onLinkDead(silent);
  });
}

std::function<void(std::exception_ptr)> OutboundChannel::reportEscaped() const {
  return logEscaped(log_, options_.logPrefix + "ошибка канала —");
}

void OutboundChannel::start() {
  stopped_ = false;
  connect();
}

void OutboundChannel::stop() {
  stopped_ = true;
  reconnectTimer_.cancel();
  reconnectPending_ = false;
  if (attempting_) {
    // The attempt is orphaned: its outbound connection is cancelled, and a
    // handshake under way loses its socket now.
    ++generation_;
    attemptCancel_.emit(asio::cancellation_type::terminal);
    if (handshakeStream_) handshakeStream_->close();
    handshakeStream_ = nullptr;
    attempting_ = false;
  }
  if (linkCheck_) linkCheck_->stop();
  // Closing runs the loss of the connection while it is still current.
  if (auto conn = connection_) conn->close(1000, "client stop");
  connection_.reset();
}

void OutboundChannel::connectIfIdle() {
  if (!stopped_ && !connection_ && !reconnectPending_ && !attempting_) connect();
}

void OutboundChannel::connect() {
  if (stopped_) return;
  try {
    if (hooks_.mayAttempt && !hooks_.mayAttempt()) return;
  } catch (...) {
    // Logged as what escapes an attempt is; the channel waits to reconnect.
    reportEscaped()(std::current_exception());
    scheduleReconnect();
    return;
  }
  attempting_ = true;
  const std::uint64_t generation = ++generation_;
  // The completion handler holds the channel too: the coroutine's machinery
  // still touches the cancellation signal after the attempt's own frame is gone.
  auto self = shared_from_this();
  asio::co_spawn(executor_, attempt(self, generation),
                 asio::bind_cancellation_slot(attemptCancel_.slot(),
                                              [self, generation, report = reportEscaped()](std::exception_ptr e) {
                                                if (!e) return;
                                                report(e);
                                                self->attemptEscaped(generation);
                                              }));
}

void OutboundChannel::attemptEscaped(std::uint64_t generation) {
  if (stopped_ || generation != generation_) return;  // stopped, or a newer attempt owns the channel
  attempting_ = false;
  handshakeStream_ = nullptr;  // the attempt's stream went with its frame
  // A connection the attempt had opened is dropped like a lost one.
  if (auto conn = connection_) conn->abort();
  // Whatever way the attempt ended, the channel waits to reconnect.
  scheduleReconnect();
}

void OutboundChannel::attemptFailed(const std::string& line) {
  attempting_ = false;
  if (!line.empty()) log_->error(options_.logPrefix + line);
  scheduleReconnect();
}

asio::awaitable<void> OutboundChannel::attempt([[maybe_unused]] std::shared_ptr<OutboundChannel> self,
                                               std::uint64_t generation) {
  const ChannelTarget& target = options_.target;
  if (!target.port) {
    // A port that is no number or out of range cannot be dialled: the attempt fails like any other.
    attemptFailed("не удалось установить соединение — некорректный порт " + target.portShown);
    co_return;
  }
  OutboundOptions outbound;
  outbound.host = target.host;
  outbound.port = *target.port;
  outbound.tls = target.tls;
  outbound.rejectUnauthorized = target.rejectUnauthorized;
  outbound.proxy = target.proxy;
  outbound.extraCaPem = options_.tuning.extraCaPem;
  const std::string hostText = target.host + ":" + std::to_string(*target.port);
  auto stale = [&] { return stopped_ || generation != generation_; };

  // Awaitables are made in statements of their own: no temporaries live inside a co_await expression.
  auto connecting = connectOutbound(std::move(outbound));
  OutboundResult result = co_await std::move(connecting);
  if (stale()) {
    if (result.stream) result.stream->close();
    co_return;
  }
  if (!result) {
    attemptFailed("не удалось установить соединение — " + result.error);
    co_return;
  }

  ByteStreamPtr stream = std::move(result.stream);
  auto handshaking = performClientHandshake(*stream, hostText, options_.path);
  handshakeStream_ = stream.get();
  ClientHandshakeResult handshake = co_await std::move(handshaking);
  if (stale()) {
    stream->close();
    co_return;
  }
  handshakeStream_ = nullptr;
  switch (handshake.outcome) {
    case ClientHandshakeResult::Outcome::accepted:
      attempting_ = false;
      onOpen(std::move(stream));
      break;
    case ClientHandshakeResult::Outcome::rejected:
      stream->close();
      attemptFailed(options_.rejectedText + handshake.firstLine + ")");
      break;
    case ClientHandshakeResult::Outcome::failed:
      stream->close();
      // A peer that just hangs up is a plain close; anything else is a socket error.
      attemptFailed(handshake.error == asio::error::eof ? std::string()
                                                        : "ошибка соединения — " + handshake.error.message());
      break;
  }
}

void OutboundChannel::onOpen(ByteStreamPtr stream) {
  // Data the peer does not acknowledge holds the socket no longer than the
  // link check would; where the system has no such limit the check alone acts.
  platform::setTcpUserTimeout(stream->lowestSocket(), options_.linkCheck.deadAfter);
  auto conn = WebSocketConnection::make(std::move(stream), WebSocketConnection::Role::client, options_.connection);
  connection_ = conn;
  reconnectDelayMs_ = options_.tuning.reconnectMinMs;
  std::weak_ptr<OutboundChannel> weak = weak_from_this();
  const WebSocketConnection* raw = conn.get();
  WebSocketConnection::Handlers handlers;
  handlers.onMessage = [weak](std::string data, bool) {
    auto self = weak.lock();
    if (self && self->hooks_.onMessage) self->hooks_.onMessage(std::move(data));
  };
  handlers.onClose = [weak, raw](int, std::string) {
    if (auto self = weak.lock()) self->onClosed(raw);
  };
  // A socket error is logged twice (as the socket's, then as the channel's); a decoding failure once.
  handlers.onSocketError = [weak](std::string message) {
    if (auto self = weak.lock()) self->log_->error(self->options_.logPrefix + "ошибка соединения — " + message);
  };
  handlers.onError = [weak](std::string message) {
    if (auto self = weak.lock()) self->log_->error(self->options_.logPrefix + "ошибка канала — " + message);
  };
  conn->setHandlers(std::move(handlers));
  conn->start();
  if (!linkCheck_) makeLinkCheck();
  linkCheck_->start(conn);
  if (hooks_.onOpen) hooks_.onOpen(conn);
}

void OutboundChannel::onClosed(const WebSocketConnection* conn) {
  if (!connection_ || connection_.get() != conn) return;  // an older connection, or one already let go
  connection_.reset();
  if (linkCheck_) linkCheck_->stop();
  lostSinceMs_ = deadSinceMs_.value_or(timeutil::nowMs());
  deadSinceMs_.reset();
  if (hooks_.onLost) hooks_.onLost();
  scheduleReconnect();
}

void OutboundChannel::onLinkDead(std::chrono::milliseconds silentFor) {
  auto conn = connection_;
  if (!conn || conn->isClosed()) return;
  log_->error(options_.logPrefix + options_.peerName + " молчит " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(silentFor).count()) +
              " с — соединение закрыто");
  // The link has been down since the peer's last byte, not since now.
  deadSinceMs_ = linkCheck_->lastHeardMs();
  // No close handshake: nothing would carry it. The loss follows at once.
  conn->abort();
}

void OutboundChannel::scheduleReconnect() {
  if (stopped_ || reconnectPending_) return;
  const std::int64_t wait = spreadReconnectDelay(reconnectDelayMs_, options_.tuning.reconnectSpread);
  reconnectDelayMs_ = nextReconnectDelay(reconnectDelayMs_, options_.tuning.reconnectMaxMs);
  reconnectPending_ = true;
  log_->log(options_.logPrefix + "повтор подключения через " + std::to_string((wait + 500) / 1000) + " с");
  reconnectTimer_.expires_after(std::chrono::milliseconds(wait));
  std::weak_ptr<OutboundChannel> weak = weak_from_this();
  reconnectTimer_.async_wait([weak](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self || ec || !self->reconnectPending_) return;
    self->reconnectPending_ = false;
    self->connect();
  });
}

}  // namespace pyxa::node
