/*
 * Runs the node's data channel to the server over an outbound WebSocket that reconnects by itself.
 * Requests from the entry door are sent as request frames and kept in pending_ under a rising
 * number, with a random tag and a deadline. Response, chunk, end and abort frames are matched back
 * to those entries, and a single timer answers the expired ones. Database frames are answered
 * against the local database, one coroutine each. After an outage longer than the shift threshold,
 * a polling loop keeps workstations on the shift service until the server has emptied the shift
 * queue. start installs the data-token hook and stop restores the earlier one.
 */
#include "pyxa-node/data/data_client.hpp"

#include "common/base64_append.hpp"
#include "common/json_text.hpp"
#include "common/random.hpp"
#include "common/time.hpp"
#include "pyxa-node/data/http_frames.hpp"
#include "pyxa-node/db/local_db.hpp"
#include "pyxa-node/logger.hpp"
#include "pyxa-node/net/outbound_connect.hpp"
#include "pyxa-node/runtime_state.hpp"
#include "pyxa-node/shift/shift_switch.hpp"
#include "pyxa-node/net/ws_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace asio = boost::asio;
namespace json = boost::json;

namespace pyxa::node {

namespace {

constexpr std::string_view LOG_PREFIX = "Pyxa Node (данные): ";
constexpr std::string_view UNREADABLE_ANSWER_TEXT = "Pyxa Server прислал неразборчивый ответ";

// A request frame's payload, made while the connection writes the frame: the
// head, the base64 of the body and the tail. The body is held once, as its
// bytes; each piece of its text is made in the connection's write buffer.
class RequestPayload {
 public:
  RequestPayload(std::string head, std::string body) : head_(std::move(head)), body_(std::move(body)) {}

  std::uint64_t length() const {
    return head_.size() + encoding::base64Length(body_.size()) + REQUEST_FRAME_TAIL.size();
  }

  // Called repeatedly by the connection, each time with the room left in its buffer. It appends at
  // most `room` bytes and resumes from three cursors, in order: head, body, tail.
  void operator()(std::string& out, std::size_t room) {
    const std::size_t end = out.size() + room;
    take(out, end, head_, headAt_);
    // An unfinished head means the room is used up, so nothing more goes in this call.
    if (headAt_ < head_.size()) return;
    if (bodyAt_ < body_.size()) {
      // Whole groups of three that fit; the last bytes, with the padding,
      // once all of them fit.
      const std::size_t n = std::min(body_.size() - bodyAt_, (end - out.size()) / 4 * 3);
      // Example: 10 bytes of room take 10 / 4 * 3 = 6 body bytes, which are the 8 characters they
      // encode to; fewer than 4 bytes of room take no body bytes.
      encoder_.write(out, std::string_view(body_).substr(bodyAt_, n));
      bodyAt_ += n;
      // The padding is written only after the last body byte has been passed to the encoder, and
      // never between calls.
      if (bodyAt_ < body_.size()) return;
      encoder_.finish(out);
    }
    take(out, end, REQUEST_FRAME_TAIL, tailAt_);
  }

 private:
  // Copies as much of `from` past `at` as fits before `end` and advances `at`. Once `at` reaches
  // the end of `from`, it copies nothing.
  static void take(std::string& out, std::size_t end, std::string_view from, std::size_t& at) {
    const std::size_t n = std::min(from.size() - at, end - out.size());
    out.append(from.substr(at, n));
    at += n;
  }

  std::string head_;
  std::string body_;
  std::size_t headAt_ = 0, bodyAt_ = 0, tailAt_ = 0;
  encoding::Base64Encoder encoder_;
};

}  // namespace

DataClientOptions DataClientOptions::fromSettings(const NodeSettings& settings) {
  DataClientOptions o;
  o.target = ChannelTarget::fromSettings(settings, "dataHost", "", "dataPort");
  o.linkCheck = LinkCheckOptions::fromSettings(settings);
  o.nodeVersion = settings.text("nodeVersion");
  // A threshold that is present but not a number becomes NaN; an absent one keeps the default.
  if (const json::value* v = settings.find("shiftSwitchThresholdMs"))
    o.shiftThresholdMs = v->is_number() ? v->to_number<double>() : std::numeric_limits<double>::quiet_NaN();
  o.shiftAddress = settings.text("shiftAddress");
  // Zero or negative values keep the defaults, here and on the next line.
  if (const long long v = settings.integer("shiftDrainCheckIntervalMs", 0); v > 0) o.drainCheckIntervalMs = v;
  if (const long long v = settings.integer("shiftDrainMaxWaitMs", 0); v > 0) o.drainMaxWaitMs = v;
  o.dbLimitBytes = dbResponseLimit(settings.values);
  // The whole database object is copied only when database.host is a non-empty text; the
  // constructor opens a pool from it.
  if (!settings.text("database.host").empty()) o.database = settings.find("database")->as_object();
  o.door = EntryDoorOptions::fromSettings(settings);
  return o;
}

std::shared_ptr<PyxaNodeDataClient> PyxaNodeDataClient::create(asio::io_context& io, const NodeSettings& settings,
                                                               std::shared_ptr<RuntimeState> state,
                                                               std::shared_ptr<Logger> log,
                                                               std::shared_ptr<LocalDb> localDb,
                                                               DataClientTuning tuning) {
  auto client = std::shared_ptr<PyxaNodeDataClient>(new PyxaNodeDataClient(io, DataClientOptions::fromSettings(settings),
                                                                           std::move(state), std::move(log),
                                                                           std::move(localDb), std::move(tuning)));
  // The hooks hold the client weakly, so the channel does not keep it alive. Once the client is
  // gone, mayAttempt answers false and the other hooks do nothing.
  std::weak_ptr<PyxaNodeDataClient> weak = client;
  OutboundChannel::Hooks hooks;
  hooks.mayAttempt = [weak] {
    auto self = weak.lock();
    return self && self->mayAttempt();
  };
  hooks.onOpen = [weak](const std::shared_ptr<WebSocketConnection>& conn) {
    if (auto self = weak.lock()) self->onConnected(conn);
  };
  hooks.onMessage = [weak](std::string data) {
    if (auto self = weak.lock()) self->onMessage(std::move(data));
  };
  hooks.onLost = [weak] {
    if (auto self = weak.lock()) self->onClosed();
  };
  client->channel_->setHooks(std::move(hooks));
  return client;
}

namespace {

OutboundChannel::Options channelOptions(const DataClientOptions& options, const DataClientTuning& tuning) {
  OutboundChannel::Options o;
  o.path = DATA_PATH;
  o.logPrefix = LOG_PREFIX;
  o.rejectedText = "рукопожатие отклонено (";
  o.peerName = "Pyxa Server";
  o.target = options.target;
  o.linkCheck = options.linkCheck;
  // The same bound that onMessage checks again before reading a frame.
  o.connection.maxMessageBytes = MAX_FRAME_BYTES;
  o.tuning = tuning;
  return o;
}

}  // namespace

PyxaNodeDataClient::PyxaNodeDataClient(asio::io_context& io, DataClientOptions options,
                                       std::shared_ptr<RuntimeState> state, std::shared_ptr<Logger> log,
                                       std::shared_ptr<LocalDb> localDb, DataClientTuning tuning)
    : io_(io),
      options_(std::move(options)),
      state_(state ? std::move(state) : std::make_shared<RuntimeState>()),
      log_(std::move(log)),
      tuning_(std::move(tuning)),
      channel_(OutboundChannel::create(io_.get_executor(), channelOptions(options_, tuning_), log_)),
      conn_(channel_->connection()),
      localDb_(std::move(localDb)),
      timeoutTimer_(io_),
      disconnectedSince_(timeutil::nowMs()) {
  // A local database is made here only when none was passed in and database settings exist. The
  // logger is held weakly by its callback.
  if (!localDb_ && options_.database) {
    std::weak_ptr<Logger> weakLog = log_;
    localDb_ = std::make_shared<LocalDb>(io_.get_executor(), *options_.database,
                                         [weakLog](bool isError, const std::string& line) {
                                           if (auto l = weakLog.lock()) isError ? l->error(line) : l->log(line);
                                         });
  }
  EntryDoorOptions doorOptions = options_.door;
  doorOptions.filePoll = tuning_.tlsFilePoll;
  doorOptions.outputStall = tuning_.doorOutputStall;
  doorOptions.keepAliveIdle = tuning_.doorKeepAliveIdle;
  doorOptions.answerBacklogBytes = tuning_.doorAnswerBacklogBytes;
  doorOptions.doorBacklogBytes = tuning_.doorBacklogBytes;
  // The door is given the runtime state and this client, and uses them for its requests.
  door_ = std::make_unique<EntryDoor>(io_, std::move(doorOptions), log_, state_, *this);
}

PyxaNodeDataClient::~PyxaNodeDataClient() {
  if (!stopped_) stop();
  // Each remaining onGone callback captures this client, so it is cleared before the client goes.
  for (auto& [number, entry] : pending_) entry.res->onGone(nullptr);  // their callbacks point here
}

// ---- start and stop ---------------------------------------------------------

void PyxaNodeDataClient::start() {
  door_->start();
  stopped_ = false;
  // The earlier hook is saved so that stop can put it back, and the new hook calls it first.
  previousDataTokenHandler_ = state_->onDataToken;
  std::weak_ptr<PyxaNodeDataClient> weak = weak_from_this();
  state_->onDataToken = [weak, previous = previousDataTokenHandler_](const std::string& token) {
    if (previous) {
      try {
        previous(token);
      } catch (...) {
        // the earlier hook's failure is its own
      }
    }
    // Holding back during an attempt keeps the channel to one connection.
    if (auto self = weak.lock(); self && !self->stopped_) self->channel_->connectIfIdle();
  };
  channel_->start();
}

void PyxaNodeDataClient::stop() {
  // Set first, so that callbacks run by the steps below see the client as stopped.
  stopped_ = true;
  if (drainCheckTimer_) drainCheckTimer_->cancel();
  resumingAfterShift_ = false;
  channel_->stop();  // closing the connection runs the loss of the channel
  door_->stop();
  // Answers, with the stop text, any requests still pending once the channel's loss has run.
  failAllPending("Pyxa Node остановлен");
  // Putting the earlier hook back lets a later start chain onto it again instead of onto this
  // client's own hook.
  state_->onDataToken = std::move(previousDataTokenHandler_);
  previousDataTokenHandler_ = nullptr;
  if (localDb_) {
    try {
      // A failure to close is logged, not thrown, so stop always finishes.
      localDb_->end();
    } catch (const std::exception& e) {
      log_->error(std::string("Pyxa Node: ошибка закрытия локальной базы — ") + e.what());
    }
  }
}

int PyxaNodeDataClient::doorPort() const { return door_->boundPort(); }

bool PyxaNodeDataClient::isConnected() const { return conn_ != nullptr; }

// ---- connection ---------------------------------------------------------------

bool PyxaNodeDataClient::mayAttempt() {
  // An absent or empty token refuses the attempt.
  const std::string token = state_->dataToken.value_or(std::string());
  if (!token.empty()) return true;
  // No retry either: the token hook starts the next attempt.
  log_->log(std::string(LOG_PREFIX) + "ожидается dataToken от Pyxa Control");
  return false;
}

void PyxaNodeDataClient::onConnected(const std::shared_ptr<WebSocketConnection>& conn) {
  const std::int64_t now = timeutil::nowMs();
  // Computed before the reset below, because it needs the time the outage began.
  const bool longOutage = disconnectedSince_ && outageReachedThreshold(*disconnectedSince_, now, options_.shiftThresholdMs);
  disconnectedSince_.reset();

  // Read again here, because the token may have been cleared while the handshake ran.
  const std::string token = state_->dataToken.value_or(std::string());
  if (token.empty()) {
    log_->error(std::string(LOG_PREFIX) + "dataToken исчез до рукопожатия; канал закрыт");
    conn->close(4001, "data token missing");
    return;
  }
  json::object hello;
  hello["type"] = "hello";
  hello["dataToken"] = token;
  hello["nodeVersion"] = options_.nodeVersion;
  sendText(json_text::serialize(hello));
  // Begins only after hello has been sent. Until the queue check ends, shouldUseShift still counts
  // the client as resuming.
  if (longOutage) beginResuming();
}

void PyxaNodeDataClient::onClosed() {
  // A link found dead has been down since its last byte, not since it was found.
  disconnectedSince_ = channel_->lostSinceMs();
  failAllPending("Pyxa Node: связь с Pyxa Server оборвалась");
  // Releases all of the local database's held connections, because no later frame on the lost
  // connection can release them.
  if (localDb_) localDb_->releaseAll();
}

void PyxaNodeDataClient::sendText(std::string text) {
  // Without a connection the text is dropped.
  if (conn_) conn_->send(text);
}

// ---- messages -------------------------------------------------------------------

void PyxaNodeDataClient::onMessage(std::string data) {
  // Oversized messages are dropped whole. The reader hands the callback an empty optional for a
  // message it cannot read.
  if (data.size() > MAX_FRAME_BYTES) return;
  frames_.read(std::move(data), [this](std::optional<ReceivedFrame>& received) {
    if (received) onFrame(*received);
  });
}

void PyxaNodeDataClient::onFrame(ReceivedFrame& received) {
  json::object& frame = received.members;
  const json::value* typeValue = frame.if_contains("type");
  // Frames without a text type are ignored, as are types not named below.
  if (!typeValue || !typeValue->is_string()) return;
  const std::string_view type = typeValue->get_string();
  if (type == "hello_ack") {
    log_->log(std::string(LOG_PREFIX) + "подключён к Pyxa Server");
  } else if (type == "error") {
    const json::value* message = frame.if_contains("message");
    // A text message is taken as it is, any other JSON value is serialized, and an absent one
    // reads "undefined".
    std::string text = message && message->is_string() ? std::string(message->get_string())
                       : message                         ? json_text::serialize(*message)
                                                         : std::string("undefined");
    log_->error(std::string(LOG_PREFIX) + "сервер вернул ошибку — " + text);
  } else if (type.starts_with("http_response")) {
    onHttpResponse(received, type);
  } else if (type == "db_query" || type == "db_connect" || type == "db_release") {
    onDbFrame(json::object(frame, json::storage_ptr()));  // outlives the message: out of the frame reader
  }
}

// ---- forwarding -------------------------------------------------------------------

namespace {

// A request_id: the request's number, "-" and its tag.
struct RequestIdText {
  // Large enough for 20 digits, the dash and the 8-character tag, which is 29 characters.
  char text[32];
  std::size_t size;
  std::string_view view() const { return std::string_view(text, size); }
};

// Example: number 42 with tag a1b2c3d4 gives "42-a1b2c3d4".
RequestIdText requestIdText(std::uint64_t number, const std::array<char, 8>& tag) {
  RequestIdText id;
  // 20 characters hold any 64-bit unsigned number.
  char* p = std::to_chars(id.text, id.text + 20, number).ptr;
  *p++ = '-';
  p = std::copy(tag.begin(), tag.end(), p);
  id.size = static_cast<std::size_t>(p - id.text);
  return id;
}

}  // namespace

void PyxaNodeDataClient::forward(const ResponsePtr& res, std::string_view method, std::string_view target,
                                 std::string_view headers, std::string body) {
  // Numbers only rise, and every entry gets the same time-out. So pending_, ordered by number, is
  // also ordered by deadline, which armTimeouts and onTimeouts rely on. The newest entry always
  // goes at the end.
  const std::uint64_t number = nextRequestId_++;
  Pending entry;
  entry.res = res;
  // Four random bytes give 8 hex characters, which fill the tag exactly.
  const std::string tag = random::randomHex(entry.tag.size() / 2);
  std::copy(tag.begin(), tag.end(), entry.tag.begin());
  entry.deadline = std::chrono::steady_clock::now() + tuning_.requestTimeout;
  const RequestIdText id = requestIdText(number, entry.tag);
  // A workstation that leaves takes its entry with it. Every way out of
  // pending_ clears this callback first, so the client outlives it.
  res->onGone([this, number] {
    if (auto it = pending_.find(number); it != pending_.end()) takePending(it);
  });
  pending_.emplace_hint(pending_.end(), number, std::move(entry));
  armTimeouts();
  if (!conn_) return;  // lost while the body came in: the time-out answers

  // A reused member buffer, so the head is not allocated again for each request.
  frameHead_.clear();
  appendRequestFrameHead(frameHead_, id.view(), method, target, headers);
  if (!body.empty()) {
    // The payload is made piece by piece in the connection's write buffer, and its length is known
    // before the first piece.
    RequestPayload payload(frameHead_, std::move(body));
    const std::uint64_t length = payload.length();
    conn_->sendMade(length, std::move(payload));
    return;
  }
  std::string frame;
  frame.reserve(FRAME_HEADROOM + frameHead_.size() + REQUEST_FRAME_TAIL.size());
  // Leaves FRAME_HEADROOM bytes in front, where the connection writes the WebSocket header in
  // place.
  frame.resize(FRAME_HEADROOM);
  frame += frameHead_;
  frame += REQUEST_FRAME_TAIL;
  conn_->sendPrepared(std::move(frame), FRAME_HEADROOM);
}

void PyxaNodeDataClient::cut(Pending entry, std::string_view id) {
  // A refused write is logged only when the workstation fell behind; in both cases the answer is
  // aborted.
  if (entry.res->fellBehind())
    log_->error(std::string(LOG_PREFIX) + "рабочее место не успевает принимать ответ на запрос " + std::string(id) +
                " — его соединение закрыто");
  entry.res->abort();
}

void PyxaNodeDataClient::failAllPending(std::string_view text) {
  // The map is moved out first, so the loop runs over a copy that nothing else changes while the
  // answers are sent.
  auto pending = std::move(pending_);
  pending_.clear();
  timeoutTimer_.cancel();  // nothing to wait for: the loop need not wait for it either
  for (auto& [number, entry] : pending) {
    entry.res->onGone(nullptr);
    // Requests still waiting for headers get a 502 with the text; answers already under way can
    // only be aborted.
    if (!entry.res->headersSent()) {
      respondError(*entry.res, 502, text);
    } else {
      entry.res->abort();
    }
  }
}

// Example: from_chars reads 42 from "42-a1b2c3d4" and stops at the dash. The whole id must then
// equal the number with that entry's tag, so a wrong tag or trailing characters find nothing.
PyxaNodeDataClient::PendingMap::iterator PyxaNodeDataClient::findPending(std::string_view id) {
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), number);
  if (ec != std::errc()) return pending_.end();
  auto it = pending_.find(number);
  if (it == pending_.end() || requestIdText(number, it->second.tag).view() != id) return pending_.end();
  return it;
}

PyxaNodeDataClient::Pending PyxaNodeDataClient::takePending(PendingMap::iterator it) {
  // The onGone callback is cleared as the entry leaves, so a workstation that leaves later cannot
  // reach pending_.
  Pending entry = std::move(it->second);
  pending_.erase(it);
  entry.res->onGone(nullptr);
  return entry;
}

void PyxaNodeDataClient::armTimeouts() {
  // Only one wait runs at a time, and it is set to the earliest deadline, which is the first
  // entry.
  if (timeoutArmed_ || pending_.empty()) return;
  timeoutArmed_ = true;
  timeoutTimer_.expires_at(pending_.begin()->second.deadline);
  timeoutTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->timeoutArmed_ = false;
    if (ec) {
      self->armTimeouts();  // for requests sent since the cancel, if any
    } else {
      self->onTimeouts();
    }
  });
}

void PyxaNodeDataClient::onTimeouts() {
  const auto now = std::chrono::steady_clock::now();
  // Takes expired entries from the front and stops at the first one still in time, since the later
  // ones expire later.
  while (!pending_.empty() && pending_.begin()->second.deadline <= now) {
    Pending entry = takePending(pending_.begin());
    if (!entry.res->headersSent()) {
      // Answered with a 504 when no headers were sent yet, otherwise aborted.
      respondError(*entry.res, 504, "Pyxa Server не ответил за отведённое время");
    } else {
      entry.res->abort();
    }
  }
  armTimeouts();
}

void PyxaNodeDataClient::onHttpResponse(ReceivedFrame& received, std::string_view type) {
  const json::object& frame = received.members;
  const json::value* idValue = frame.if_contains("request_id");
  if (!idValue || !idValue->is_string()) return;
  const std::string_view id = idValue->get_string();
  auto it = findPending(id);
  // An id that is not pending, for example an answer that arrives after its time-out, is ignored.
  if (it == pending_.end()) return;

  // A body that does not decode ends the request at once rather than leaving
  // the workstation to wait for the time-out.
  auto unreadable = [&] {
    log_->error(std::string(LOG_PREFIX) + "ответ на запрос " + std::string(id) + " не прочитан: тело не в base64");
    auto entry = takePending(it);
    if (!entry.res->headersSent()) {
      respondError(*entry.res, 502, UNREADABLE_ANSWER_TEXT);
    } else {
      entry.res->abort();
    }
  };
  if (type == "http_response") {
    // Decoded before the entry is taken, so that unreadable can still find and take it.
    auto body = answerBody(received);
    if (!body) return unreadable();
    auto entry = takePending(it);
    std::optional<HeaderList> headers = answerHeaders(frame.if_contains("headers"));
    if (!headers) return entry.res->abort();
    // The length is set from the decoded body, whatever the server sent.
    dropHeader(*headers, "content-length");
    headers->emplace_back("content-length", std::to_string(body->size()));
    if (!entry.res->respond(answerStatus(frame), *headers, *body)) cut(std::move(entry), id);
  } else if (type == "http_response_start") {
    // A repeated start is ignored.
    if (it->second.started) return;
    it->second.started = true;
    const std::optional<HeaderList> headers = answerHeaders(frame.if_contains("headers"));
    if (!headers || !it->second.res->writeHead(answerStatus(frame), *headers)) {
      takePending(it).res->abort();
    }
  } else if (type == "http_response_chunk") {
    // A chunk that arrives before its start is ignored.
    if (!it->second.started) return;
    auto body = answerBody(received);
    if (!body) return unreadable();
    // A workstation that takes the answer slower than the channel brings it
    // has it wait in the door, up to a bound; the channel reads on for the others.
    if (!it->second.res->write(*body)) return cut(takePending(it), id);
  } else if (type == "http_response_end") {
    auto entry = takePending(it);
    // An end that cannot be written aborts the answer.
    if (!entry.res->end()) entry.res->abort();
  } else if (type == "http_response_abort") {
    auto entry = takePending(it);
    if (!entry.res->headersSent()) {
      const json::value* message = frame.if_contains("message");
      std::string text = message && message->is_string() ? std::string(message->get_string()) : std::string();
      if (text.empty()) text = "Pyxa Server прервал ответ";
      // The status comes from the frame, and an empty or missing message gets a default text.
      respondError(*entry.res, answerStatus(frame), text);
    } else {
      entry.res->abort();
    }
  }
}

// ---- database frames -------------------------------------------------------------

void PyxaNodeDataClient::onDbFrame(json::object frame) {
  // The coroutine holds the client until its reply is sent. Each database frame runs on its own,
  // so frames can be answered out of order.
  auto self = shared_from_this();
  asio::co_spawn(
      io_,
      [self, frame = std::move(frame)]() mutable -> asio::awaitable<void> {
        DbReply reply = co_await handleDbFrame(self->localDb_.get(), std::move(frame), self->options_.dbLimitBytes);
        co_await self->sendDbReply(reply);
      },
      channel_->reportEscaped());
}

asio::awaitable<void> PyxaNodeDataClient::sendDbReply(DbReply& reply) {
  // A reply goes out on the connection that is current when it is ready; a
  // chunked one stays on that connection and is made one frame at a time: the
  // next chunk is encoded only once the connection has handed everything
  // queued before it to the socket, so a large result never sits in the
  // write queue whole and the channel's other frames go out between chunks.
  // Each frame is made with room for its WebSocket header, which the
  // connection writes in place instead of copying the frame.
  std::shared_ptr<WebSocketConnection> via;
  while (!stopped_ && conn_) {
    if (via && conn_ != via) break;  // the rest means nothing on a new connection
    auto text = reply.next(FRAME_HEADROOM);
    if (!text) break;
    via = conn_;
    via->sendPrepared(std::move(*text), FRAME_HEADROOM);
    // Once the last frame is queued, the loop returns without waiting for it to drain.
    if (reply.finished()) break;
    co_await via->drained();
  }
}

// ---- shift switching -----------------------------------------------------------------

std::int64_t PyxaNodeDataClient::plannedShiftUntilMs() const {
  const json::value& until = state_->forceShiftUntil;
  std::optional<std::int64_t> ms;
  // A value that is not text, or text that does not parse, gives 0, which is never in the future,
  // so no planned shift.
  if (until.is_string()) ms = timeutil::parseIsoTime(until.get_string());
  return ms.value_or(0);
}

bool PyxaNodeDataClient::isPlannedShift() const { return plannedShiftUntilMs() > timeutil::nowMs(); }

bool PyxaNodeDataClient::shouldUseShift() {
  ShiftInputs in;
  in.nowMs = timeutil::nowMs();
  in.plannedUntilMs = plannedShiftUntilMs();
  in.resuming = resumingAfterShift_;
  in.connected = conn_ != nullptr;
  // A connected client counts as an outage that began now.
  in.disconnectedSinceMs = disconnectedSince_.value_or(in.nowMs);
  in.thresholdMs = options_.shiftThresholdMs;
  return pyxa::node::shouldUseShift(in);
}

void PyxaNodeDataClient::redirectToShift(const DoorRequest& request, const ResponsePtr& res) {
  const std::string& address = options_.shiftAddress;
  if (address.empty()) {
    respondError(*res, 503, SHIFT_NOT_CONFIGURED_TEXT);
    return;
  }
  // Only GET is redirected; other methods get a 503, because a redirect would not carry their body
  // along.
  if (request.method != "GET") {
    respondError(*res, 503, SHIFT_ONLY_GET_TEXT);
    return;
  }
  // The location says whether the shift is planned.
  const std::string location = shiftLocation(address, request.target, isPlannedShift());
  const std::string body = std::string(SHIFT_REDIRECT_TEXT_PREFIX) + location;
  if (!res->respond(302,
                    {{"location", location},
                     {"content-type", "text/plain; charset=utf-8"},
                     {"content-length", std::to_string(body.size())}},
                    body)) {
    res->abort();
  }
}

void PyxaNodeDataClient::beginResuming() {
  log_->log(std::string(LOG_PREFIX) + "связь восстановлена, но обычный режим — только после разбора очереди смены");
  resumingAfterShift_ = true;
  startQueueDrainCheck();
}

void PyxaNodeDataClient::startQueueDrainCheck() {
  if (drainRunning_) return;  // one check loop at a time, with its first deadline
  drainRunning_ = true;
  // The deadline is fixed here, once for the whole check.
  asio::co_spawn(io_, drainLoop(shared_from_this(), timeutil::nowMs() + options_.drainMaxWaitMs), channel_->reportEscaped());
}

asio::awaitable<void> PyxaNodeDataClient::drainLoop([[maybe_unused]] std::shared_ptr<PyxaNodeDataClient> self,
                                                    std::int64_t deadlineMs) {
  // Every way out, an exception that escapes included, ends the check: no
  // workstation stays on the shift service past the longest wait, and the
  // next reconnection after an outage starts a check of its own.
  struct Ended {
    PyxaNodeDataClient& client;
    ~Ended() {
      client.drainCheckTimer_.reset();
      client.drainRunning_ = false;
      client.resumingAfterShift_ = false;
    }
  } ended{*this};
  const std::int64_t interval = options_.drainCheckIntervalMs;
  for (;;) {
    // Checked before each query; stop or the end of resuming ends the loop.
    if (!resumingAfterShift_ || stopped_) break;
    if (timeutil::nowMs() > deadlineMs) {
      log_->error(std::string(LOG_PREFIX) +
                  "очередь смены не подтверждена забранной за отведённое время — обычный режим включён всё равно");
      resumingAfterShift_ = false;
      break;
    }
    if (!localDb_) {
      resumingAfterShift_ = false;
      break;
    }
    QueryOutcome outcome = co_await localDb_->query(std::string(SHIFT_QUEUE_WAITING_SQL));
    // Checked again after the query, because stop may have run while it was under way.
    if (!resumingAfterShift_ || stopped_) break;
    if (!outcome) {
      log_->error(std::string(LOG_PREFIX) + "проверка очереди смены не удалась — " + outcome.error->message);
      resumingAfterShift_ = false;
      break;
    }
    const json::array rows = outcome.result.rows();
    // Stays at -1 when there is no row or n is not a number, so the loop keeps polling until the
    // deadline.
    long long waiting = -1;
    if (!rows.empty() && rows.front().is_object())
      if (const json::value* n = rows.front().get_object().if_contains("n"); n && n->is_number())
        waiting = n->to_number<long long>();
    if (waiting == 0) {
      log_->log(std::string(LOG_PREFIX) + "очередь смены забрана Pyxa Server — обычный режим");
      resumingAfterShift_ = false;
      break;
    }
    // Held in a member so that stop can cancel it; the cancel makes the wait return an error,
    // which ends the loop.
    drainCheckTimer_ = std::make_unique<asio::steady_timer>(io_, std::chrono::milliseconds(interval));
    auto [ec] = co_await drainCheckTimer_->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

}  // namespace pyxa::node
