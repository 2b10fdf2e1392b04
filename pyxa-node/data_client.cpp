/*
 * Keeps one outbound WebSocket to Pyxa Server open while a data token exists, forwards each
 * workstation request from the entry door as an http_request frame, writes the http_response
 * frames back, and runs db_* frames against the local database. start() installs a data-token hook
 * and calls connect(), which spawns attempt() (port, outbound connection, handshake);
 * onConnected() sends hello, and onClosed() fails every waiting request and arms a reconnect whose
 * delay doubles up to a cap. Waiting requests live in pending_ under their request_id, each with
 * its own timer and a hook for a workstation that leaves; takePending() is the only way out of the
 * map. generation_ lets a stopped or superseded attempt drop its result. After an outage longer
 * than the threshold, resumingAfterShift_ keeps workstations on the shift service until drainLoop
 * sees the shift queue empty or its deadline passes.
 */
#include "pyxa-node/data_client.hpp"

#include "common/base64_append.hpp"
#include "common/encoding.hpp"
#include "common/json_text.hpp"
#include "common/random.hpp"
#include "common/time.hpp"
#include "pyxa-node/local_db.hpp"
#include "pyxa-node/logger.hpp"
#include "pyxa-node/outbound_connect.hpp"
#include "pyxa-node/runtime_state.hpp"
#include "pyxa-node/shift_switch.hpp"
#include "pyxa-node/ws_protocol.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>  // the huge-page hint; Windows has none and goes without
#endif

#include <cmath>
#include <cstdint>
#include <limits>

namespace asio = boost::asio;
namespace json = boost::json;

namespace pyxa::node {

namespace {

constexpr std::string_view LOG_PREFIX = "Pyxa Node (данные): ";
constexpr std::string_view UNREADABLE_ANSWER_TEXT = "Pyxa Server прислал неразборчивый ответ";

// The completion handler of the channel's coroutines: what escapes one is logged.
auto reportTo(std::shared_ptr<Logger> log) {
  return logEscaped(std::move(log), std::string(LOG_PREFIX) + "ошибка канала —");
}

// The answer's headers as header lines: names lower-cased, lists one line per
// element, transfer-encoding and content-length left to the door.
HeaderList answerHeaders(const json::value* headers) {
  HeaderList out;
  if (!headers || !headers->is_object()) return out;
  auto text = [](const json::value& v) -> std::optional<std::string> {
    if (v.is_string()) return std::string(v.get_string());
    if (v.is_number() || v.is_bool()) return json_text::serialize(v);
    return std::nullopt;
  };
  // Each name is lower-cased only for the comparison; the header line keeps the key exactly as the
  // server sent it.
  for (const auto& member : headers->get_object()) {
    std::string name(member.key());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "transfer-encoding") continue;
    // A list element or value that is null, an object or a nested list is skipped rather than
    // refused, so the answer is still written without that line.
    if (member.value().is_array()) {
      for (const auto& element : member.value().get_array())
        if (auto v = text(element)) out.emplace_back(member.key(), std::move(*v));
    } else if (auto v = text(member.value())) {
      out.emplace_back(member.key(), std::move(*v));
    }
  }
  return out;
}

void dropHeader(HeaderList& headers, std::string_view lowerName) {
  std::erase_if(headers, [&](const auto& h) {
    // Only the header's side is folded to lower case, so `lowerName` must already be lower case
    // for a match.
    if (h.first.size() != lowerName.size()) return false;
    for (std::size_t i = 0; i < lowerName.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(h.first[i])) != lowerName[i]) return false;
    return true;
  });
}

int statusOf(const json::object& frame) {
  const json::value* v = frame.if_contains("status");
  // An absent status reads as 502, as does every case below that leaves status at 0 (a text, a
  // bool, null, NaN or infinity).
  if (!v) return 502;
  long long status = 0;
  // Examples: 200 gives 200; -5 is clamped to -1; a uint64 beyond int64 range is capped at 100000
  // before the cast so it cannot wrap negative; 404.7 is truncated to 404.
  if (v->is_int64()) status = v->get_int64();
  else if (v->is_uint64()) status = static_cast<long long>(std::min<std::uint64_t>(v->get_uint64(), 100000));
  else if (v->is_double() && std::isfinite(v->get_double())) status = static_cast<long long>(v->get_double());
  return status == 0 ? 502 : static_cast<int>(std::clamp<long long>(status, -1, 100000));
}

// Asks for transparent huge pages under a large, freshly reserved buffer. A
// buffer of many MiB is otherwise filled one 4 KiB page fault at a time,
// which costs more than writing the bytes; only the whole 2 MiB blocks inside
// it are marked, so nothing outside the buffer changes.
void preferHugePages([[maybe_unused]] std::string& buffer) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t HUGE_PAGE = 2u << 20;
  // Buffers under 8 MiB of capacity get no hint.
  if (buffer.capacity() < 4 * HUGE_PAGE) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  // Example: 10 MiB of capacity starting 1 MiB past a 2 MiB boundary gives `from` at that boundary
  // + 2 MiB and `to` at the boundary + 10 MiB, so 8 MiB is advised and the partial blocks at both
  // ends are left alone.
  const std::uintptr_t from = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t to = (begin + buffer.capacity()) & ~(HUGE_PAGE - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);  // a hint: failure changes nothing
#endif
}

// The decoded `body` member: empty when absent or empty; none when it is not
// base64 text.
std::optional<std::string> bodyOf(const json::object& frame) {
  // Absent and null both give an empty body; only a string is decoded, and the whole text is
  // decoded at once.
  const json::value* v = frame.if_contains("body");
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return encoding::base64Decode(v->get_string());
}

}  // namespace

std::shared_ptr<PyxaNodeDataClient> PyxaNodeDataClient::create(asio::io_context& io, NodeSettings settings,
                                                               std::shared_ptr<Logger> log,
                                                               std::shared_ptr<LocalDb> localDb,
                                                               DataClientTuning tuning) {
  // The constructor is private and the object is always owned by a shared_ptr, which
  // shared_from_this() and weak_from_this() in the methods below depend on.
  return std::shared_ptr<PyxaNodeDataClient>(
      new PyxaNodeDataClient(io, std::move(settings), std::move(log), std::move(localDb), std::move(tuning)));
}

// disconnectedSince_ starts at construction, so the time before the first successful connection
// also counts toward the shift threshold checked in onConnected.
PyxaNodeDataClient::PyxaNodeDataClient(asio::io_context& io, NodeSettings settings, std::shared_ptr<Logger> log,
                                       std::shared_ptr<LocalDb> localDb, DataClientTuning tuning)
    : io_(io),
      config_(std::move(settings)),
      log_(std::move(log)),
      tuning_(std::move(tuning)),
      localDb_(std::move(localDb)),
      reconnectDelay_(tuning_.reconnectMinMs),
      disconnectedSince_(timeutil::nowMs()),
      dbLimitBytes_(dbResponseLimit(config_.values)),
      shiftThresholdMs_(readShiftThresholdMs()),
      shiftAddress_(config_.text("shiftAddress")) {
  // A database is built only when none was passed in and database.host is a non-empty text.
  if (!localDb_ && !config_.text("database.host").empty()) {
    const json::value* db = config_.find("database");
    // The database's log callback holds the logger weakly; once the logger is gone its lines are
    // dropped.
    std::weak_ptr<Logger> weakLog = log_;
    localDb_ = std::make_shared<LocalDb>(io_.get_executor(), db->as_object(),
                                         [weakLog](bool isError, const std::string& line) {
                                           if (auto l = weakLog.lock()) isError ? l->error(line) : l->log(line);
                                         });
  }
  EntryDoorOptions doorOptions = EntryDoorOptions::fromSettings(config_);
  // Of the door options read from settings, only the TLS file poll is replaced by the tuning
  // value.
  doorOptions.filePoll = tuning_.tlsFilePoll;
  door_ = std::make_unique<EntryDoor>(io_, std::move(doorOptions), log_, config_.runtimeState, *this);
}

PyxaNodeDataClient::~PyxaNodeDataClient() {
  // Only a started, not yet stopped client is stopped here.
  if (!stopped_) stop();
}

// ---- start and stop ---------------------------------------------------------

void PyxaNodeDataClient::start() {
  // The door starts first: if it throws, stopped_ stays true and neither the token hook nor an
  // attempt is set up.
  door_->start();
  stopped_ = false;
  if (auto& state = config_.runtimeState) {
    // The hook already installed is kept, called first on each token, and put back by stop().
    previousDataTokenHandler_ = state->onDataToken;
    std::weak_ptr<PyxaNodeDataClient> weak = weak_from_this();
    auto previous = previousDataTokenHandler_;
    state->onDataToken = [weak, previous](const std::string& token) {
      if (previous) {
        try {
          previous(token);
        } catch (...) {
          // the earlier hook's failure is its own
        }
      }
      // The hook holds the client weakly and starts a connection only when none is open, no
      // reconnect timer is waiting and no attempt runs.
      auto self = weak.lock();
      // Holding back during an attempt keeps the channel to one connection.
      if (self && !self->stopped_ && !self->conn_ && !self->reconnectTimer_ && !self->attempting_) self->connect();
    };
  }
  connect();
}

void PyxaNodeDataClient::stop() {
  // Set first, so the callbacks that the cancellations and the close below trigger (onClosed,
  // scheduleReconnect, attempt) all see a stopped client and do nothing further.
  stopped_ = true;
  if (reconnectTimer_) {
    reconnectTimer_->cancel();
    reconnectTimer_.reset();
  }
  if (drainCheckTimer_) drainCheckTimer_->cancel();
  resumingAfterShift_ = false;
  if (attempting_) {
    // Bumping the generation makes the attempt discard whatever it gets, even if the cancellation
    // reaches it late.
    ++generation_;
    attemptCancel_.emit(asio::cancellation_type::terminal);
    attempting_ = false;
  }
  if (auto conn = conn_) conn->close(1000, "client stop");  // runs the loss of the channel
  // Cleared here as well, so isConnected() reads false at once whenever the close handler runs.
  conn_.reset();
  door_->stop();
  // Whatever the close left waiting is answered now.
  failAllPending("Pyxa Node остановлен");
  if (auto& state = config_.runtimeState) state->onDataToken = std::move(previousDataTokenHandler_);
  previousDataTokenHandler_ = nullptr;
  // Errors from closing the database are logged, not thrown, because stop() also runs from the
  // destructor.
  if (localDb_) {
    try {
      localDb_->end();
    } catch (const std::exception& e) {
      log_->error(std::string("Pyxa Node: ошибка закрытия локальной базы — ") + e.what());
    }
  }
}

int PyxaNodeDataClient::doorPort() const { return door_->boundPort(); }

bool PyxaNodeDataClient::isConnected() const { return conn_ != nullptr; }

// ---- connection ---------------------------------------------------------------

void PyxaNodeDataClient::connect() {
  if (stopped_) return;
  const auto& state = config_.runtimeState;
  const std::string token = state && state->dataToken ? *state->dataToken : std::string();
  // With no token nothing is scheduled; the token hook set up in start() makes the next try.
  if (token.empty()) {
    log_->log(std::string(LOG_PREFIX) + "ожидается dataToken от Pyxa Control");
    return;
  }
  attempting_ = true;
  // Each attempt takes a new generation; attempt() compares against it after every suspension.
  const std::uint64_t generation = ++generation_;
  asio::co_spawn(io_, attempt(shared_from_this(), generation),
                 asio::bind_cancellation_slot(attemptCancel_.slot(), reportTo(log_)));
}

asio::awaitable<void> PyxaNodeDataClient::attempt([[maybe_unused]] std::shared_ptr<PyxaNodeDataClient> self, std::uint64_t generation) {
  // After each co_await, a stopped client or a newer generation makes the attempt close what it
  // holds and return without touching attempting_, which then belongs to the newer attempt.
  const json::value* rawPort = config_.find("dataPort");
  const std::optional<std::uint16_t> port = portOf(rawPort);
  if (!port) {
    // As on the control channel: a port that cannot be dialled fails the attempt, never cut to 16 bits.
    if (stopped_ || generation != generation_) co_return;
    attempting_ = false;
    log_->error(std::string(LOG_PREFIX) + "не удалось установить соединение — некорректный порт " +
                (rawPort ? detail::jsonText(*rawPort) : std::string("undefined")));
    scheduleReconnect();
    co_return;
  }
  OutboundOptions options;
  options.host = config_.text("dataHost");
  options.port = *port;
  // TLS only when tls is true, while certificate checking stays on unless tlsRejectUnauthorized is
  // explicitly false.
  options.tls = config_.isTrue("tls");
  options.rejectUnauthorized = config_.isNotFalse("tlsRejectUnauthorized");
  options.proxy = proxyFromSettings(config_.values);
  options.extraCaPem = tuning_.extraCaPem;
  // host:port text given to the WebSocket handshake together with DATA_PATH.
  const std::string hostText = options.host + ":" + std::to_string(*port);

  OutboundResult result = co_await connectOutbound(std::move(options));
  if (stopped_ || generation != generation_) {
    if (result.stream) result.stream->close();
    co_return;
  }
  if (!result) {
    attempting_ = false;
    log_->error(std::string(LOG_PREFIX) + "не удалось установить соединение — " + result.error);
    scheduleReconnect();
    co_return;
  }
  ByteStreamPtr stream = std::move(result.stream);
  ClientHandshakeResult handshake = co_await performClientHandshake(*stream, hostText, DATA_PATH);
  if (stopped_ || generation != generation_) {
    stream->close();
    co_return;
  }
  if (handshake.outcome != ClientHandshakeResult::Outcome::accepted) {
    attempting_ = false;
    if (handshake.outcome == ClientHandshakeResult::Outcome::rejected) {
      log_->error(std::string(LOG_PREFIX) + "рукопожатие отклонено (" + handshake.firstLine + ")");
    } else if (handshake.error != asio::error::eof) {
      log_->error(std::string(LOG_PREFIX) + "ошибка соединения — " + handshake.error.message());
    }
    stream->close();
    scheduleReconnect();
    co_return;
  }
  // attempting_ is cleared before onConnected sets conn_; both happen without suspending, so the
  // token hook cannot slip a second attempt in between.
  attempting_ = false;
  WebSocketConnection::Options wsOptions;
  wsOptions.maxMessageBytes = MAX_FRAME_BYTES;
  onConnected(WebSocketConnection::make(std::move(stream), WebSocketConnection::Role::client, wsOptions));
}

void PyxaNodeDataClient::onConnected(std::shared_ptr<WebSocketConnection> conn) {
  const std::int64_t now = timeutil::nowMs();
  // Computed before disconnectedSince_ is cleared: the just-ended outage decides whether
  // workstations stay on shift until the queue drains.
  const bool longOutage = disconnectedSince_ && outageReachedThreshold(*disconnectedSince_, now, shiftThresholdMs_);
  conn_ = conn;
  disconnectedSince_.reset();
  // A successful connection resets the backoff to its minimum.
  reconnectDelay_ = tuning_.reconnectMinMs;

  std::weak_ptr<PyxaNodeDataClient> weak = weak_from_this();
  // The raw pointer is only compared in onClosed, so a late close from a replaced connection is
  // ignored.
  const WebSocketConnection* raw = conn.get();
  WebSocketConnection::Handlers handlers;
  handlers.onMessage = [weak](std::string data, bool) {
    if (auto self = weak.lock()) self->onMessage(data);
  };
  handlers.onClose = [weak, raw](int, std::string) {
    if (auto self = weak.lock()) self->onClosed(raw);
  };
  handlers.onError = [weak](std::string message) {
    if (auto self = weak.lock()) self->log_->error(std::string(LOG_PREFIX) + "ошибка канала — " + message);
  };
  conn->setHandlers(std::move(handlers));
  // The connection is started before the token check, so the close with 4001 below goes through
  // onClosed and a reconnect is scheduled.
  conn->start();

  const auto& state = config_.runtimeState;
  const std::string token = state && state->dataToken ? *state->dataToken : std::string();
  if (token.empty()) {
    log_->error(std::string(LOG_PREFIX) + "dataToken исчез до рукопожатия; канал закрыт");
    conn->close(4001, "data token missing");
    return;
  }
  json::object hello;
  hello["type"] = "hello";
  hello["dataToken"] = token;
  hello["nodeVersion"] = config_.text("nodeVersion");
  sendText(json_text::serialize(hello));
  // Resuming starts after hello is queued, so the drain check runs while the channel is already
  // up.
  if (longOutage) beginResuming();
}

void PyxaNodeDataClient::onClosed(const WebSocketConnection* conn) {
  // Only the current connection's close counts.
  if (!conn_ || conn_.get() != conn) return;
  conn_.reset();
  disconnectedSince_ = timeutil::nowMs();
  failAllPending("Pyxa Node: связь с Pyxa Server оборвалась");
  // Database sessions opened over the lost connection are released.
  if (localDb_) localDb_->releaseAll();
  scheduleReconnect();
}

void PyxaNodeDataClient::scheduleReconnect() {
  // At most one reconnect timer exists at a time.
  if (stopped_ || reconnectTimer_) return;
  const std::int64_t delay = reconnectDelay_;
  // Example with a 1000 ms minimum: waits of 1000, 2000, 4000 ms and so on up to reconnectMaxMs;
  // the log rounds to seconds, so 1500 ms shows as 2.
  reconnectDelay_ = std::min(delay * 2, tuning_.reconnectMaxMs);
  log_->log(std::string(LOG_PREFIX) + "повтор подключения через " + std::to_string((delay + 500) / 1000) + " с");
  reconnectTimer_ = std::make_unique<asio::steady_timer>(io_, std::chrono::milliseconds(delay));
  std::weak_ptr<PyxaNodeDataClient> weak = weak_from_this();
  reconnectTimer_->async_wait([weak](boost::system::error_code ec) {
    auto self = weak.lock();
    // Cancellation by stop() arrives as an error code and ends the handler.
    if (ec || !self) return;
    // Reset before connect() so connect and the token hook see no timer waiting.
    self->reconnectTimer_.reset();
    self->connect();
  });
}

void PyxaNodeDataClient::sendText(std::string text) {
  // While down, the text is dropped silently.
  if (conn_) conn_->send(text);
}

// ---- messages -------------------------------------------------------------------

void PyxaNodeDataClient::onMessage(std::string_view data) {
  // Oversized messages are dropped before any parsing.
  if (data.size() > MAX_FRAME_BYTES) return;
  boost::system::error_code ec;
  json::value value = json_text::parse(data, ec);
  if (ec || !value.is_object()) return;
  json::object& frame = value.get_object();
  const json::value* typeValue = frame.if_contains("type");
  if (!typeValue || !typeValue->is_string()) return;
  const std::string type(typeValue->get_string());
  if (type == "hello_ack") {
    log_->log(std::string(LOG_PREFIX) + "подключён к Pyxa Server");
  } else if (type == "error") {
    const json::value* message = frame.if_contains("message");
    std::string text = message && message->is_string() ? std::string(message->get_string())
                       : message                         ? json_text::serialize(*message)
                                                         : std::string("undefined");
    log_->error(std::string(LOG_PREFIX) + "сервер вернул ошибку — " + text);
  } else if (type.starts_with("http_response")) {
    onHttpResponse(frame, type);
  } else if (type == "db_query" || type == "db_connect" || type == "db_release") {
    onDbFrame(std::move(frame));
  }
}

// ---- forwarding -------------------------------------------------------------------

void PyxaNodeDataClient::forward(const ResponsePtr& res, std::string method, std::string target,
                                 json::object headers, std::string body) {
  // The id is a running number plus a random part; the map is keyed by the whole text, so an
  // answer with the right number and wrong random part matches nothing.
  const std::string id = std::to_string(nextRequestId_++) + "-" + random::randomHex(4);
  Pending entry;
  entry.res = res;
  // Each request has its own timer of requestTimeout; when it fires, onRequestTimeout answers 504
  // or aborts.
  entry.timer = std::make_unique<asio::steady_timer>(io_, tuning_.requestTimeout);
  std::weak_ptr<PyxaNodeDataClient> weak = weak_from_this();
  entry.timer->async_wait([weak, id](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!ec && self) self->onRequestTimeout(id);
  });
  // A workstation that leaves takes its entry and timer with it.
  res->onGone([weak, id] {
    if (auto self = weak.lock()) self->takePending(id);
  });
  pending_.emplace(id, std::move(entry));
  if (!conn_) return;  // lost while the body came in: the time-out answers

  // The body goes as base64 straight into a frame sized for it, and is let go
  // before the connection makes its own copy to send: a large upload is held
  // at most twice at any moment (body and frame, then frame and that copy).
  std::string head = R"({"type":"http_request","request_id":)";
  json_text::appendJsonString(head, id);
  head += R"(,"method":)";
  json_text::appendJsonString(head, method);
  head += R"(,"path":)";
  json_text::appendJsonString(head, target);
  head += R"(,"headers":)";
  json_text::appendJson(head, headers);
  head += R"(,"body":")";
  std::string frame;
  // Exact size: base64 of n bytes is (n+2)/3*4 characters, e.g. 10 bytes give 16, plus 2 for the
  // closing quote and brace, so the appends never reallocate.
  frame.reserve(head.size() + (body.size() + 2) / 3 * 4 + 2);
  preferHugePages(frame);
  frame += head;
  encoding::appendBase64(frame, body);
  frame += "\"}";
  // Swapping with an empty string frees the body's memory, which clear() would keep.
  std::string().swap(body);
  sendText(std::move(frame));
}

void PyxaNodeDataClient::failAllPending(std::string_view text) {
  // The map is moved out first so that callbacks run while answering cannot change the map being
  // walked.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, entry] : pending) {
    entry.timer->cancel();
    // Unhooked so a workstation leaving later does not call takePending on an entry that is
    // already gone.
    entry.res->onGone(nullptr);
    // Before the headers go out, a 502 can still be written; after that, only aborting the answer
    // is possible.
    if (!entry.res->headersSent()) {
      respondError(*entry.res, 502, text);
    } else {
      entry.res->abort();
    }
  }
}

// Cancels the timer, whose handler then sees an error and does nothing, and removes the leave
// hook. An unknown id gives none, so whichever of time-out and workstation departure comes second
// has no effect.
std::optional<PyxaNodeDataClient::Pending> PyxaNodeDataClient::takePending(const std::string& id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  Pending entry = std::move(it->second);
  pending_.erase(it);
  entry.timer->cancel();
  entry.res->onGone(nullptr);
  return entry;
}

void PyxaNodeDataClient::onRequestTimeout(const std::string& id) {
  auto entry = takePending(id);
  if (!entry) return;
  // 504 when nothing was sent yet; a half-written answer is aborted instead.
  if (!entry->res->headersSent()) {
    respondError(*entry->res, 504, "Pyxa Server не ответил за отведённое время");
  } else {
    entry->res->abort();
  }
}

void PyxaNodeDataClient::onHttpResponse(const json::object& frame, const std::string& type) {
  const json::value* idValue = frame.if_contains("request_id");
  if (!idValue || !idValue->is_string()) return;
  const std::string id(idValue->get_string());
  auto it = pending_.find(id);
  // An unknown id, e.g. one already timed out or whose workstation left, is ignored.
  if (it == pending_.end()) return;

  // A body that does not decode ends the request at once rather than leaving
  // the workstation to wait for the time-out.
  auto unreadable = [&] {
    // A body that is not base64 ends the request at once with 502, or aborts it if headers were
    // already sent.
    log_->error(std::string(LOG_PREFIX) + "ответ на запрос " + id + " не прочитан: тело не в base64");
    auto entry = takePending(id);
    if (!entry->res->headersSent()) {
      respondError(*entry->res, 502, UNREADABLE_ANSWER_TEXT);
    } else {
      entry->res->abort();
    }
  };
  if (type == "http_response") {
    auto body = bodyOf(frame);
    if (!body) return unreadable();
    auto entry = takePending(id);
    HeaderList headers = answerHeaders(frame.if_contains("headers"));
    // Any content-length from the server is replaced with the decoded size: a body that decodes to
    // 5 bytes gets "content-length: 5".
    dropHeader(headers, "content-length");
    headers.emplace_back("content-length", std::to_string(body->size()));
    // A failed head or end aborts the workstation's answer; the entry is already out of the map
    // either way.
    if (!entry->res->writeHead(statusOf(frame), headers) || !entry->res->end(*body)) entry->res->abort();
  } else if (type == "http_response_start") {
    // A second start for the same request is ignored.
    if (it->second.started) return;
    it->second.started = true;
    // Unlike the whole answer, the streamed head keeps the server's content-length; only
    // transfer-encoding is dropped.
    if (!it->second.res->writeHead(statusOf(frame), answerHeaders(frame.if_contains("headers")))) {
      takePending(id)->res->abort();
    }
  } else if (type == "http_response_chunk") {
    // A chunk arriving before its start frame is dropped.
    if (!it->second.started) return;
    auto body = bodyOf(frame);
    if (!body) return unreadable();
    // If the write fails, the request leaves the map and the workstation's answer is aborted.
    if (!it->second.res->write(*body)) takePending(id)->res->abort();
  } else if (type == "http_response_end") {
    // An end frame finishes the answer and removes the request, whether or not a start frame came
    // first.
    auto entry = takePending(id);
    if (!entry->res->end()) entry->res->abort();
  } else if (type == "http_response_abort") {
    auto entry = takePending(id);
    if (!entry->res->headersSent()) {
      const json::value* message = frame.if_contains("message");
      std::string text = message && message->is_string() ? std::string(message->get_string()) : std::string();
      // An absent, non-text or empty message gets a default text; the status follows statusOf, so
      // an absent one gives 502.
      if (text.empty()) text = "Pyxa Server прервал ответ";
      respondError(*entry->res, statusOf(frame), text);
    } else {
      entry->res->abort();
    }
  }
}

// ---- database frames -------------------------------------------------------------

void PyxaNodeDataClient::onDbFrame(json::object frame) {
  // The coroutine holds the client, so it stays alive until the reply is sent or dropped.
  auto self = shared_from_this();
  asio::co_spawn(
      io_,
      [self, frame = std::move(frame)]() mutable -> asio::awaitable<void> {
        // Without a local database, a null pointer is passed to handleDbFrame.
        DbReply reply = co_await handleDbFrame(self->localDb_.get(), std::move(frame), self->dbLimitBytes_);
        co_await self->sendDbReply(reply);
      },
      reportTo(log_));
}

asio::awaitable<void> PyxaNodeDataClient::sendDbReply(DbReply& reply) {
  // A reply goes out on the connection that is current when it is ready; a
  // chunked one stays on that connection and is made one frame at a time: the
  // next chunk is encoded only once the connection has handed everything
  // queued before it to the socket, so a large result never sits in the
  // write queue whole and the channel's other frames go out between chunks.
  std::shared_ptr<WebSocketConnection> via;
  while (!stopped_ && conn_) {
    // Example: the connection drops after the third chunk and a new one comes up; the loop ends
    // instead of sending the fourth chunk on the new connection.
    if (via && conn_ != via) break;  // the rest means nothing on a new connection
    auto text = reply.next();
    if (!text) break;
    via = conn_;
    via->send(*text);
    text.reset();
    // After the last frame there is no wait for the queue to drain.
    if (reply.finished()) break;
    co_await via->drained();
  }
}

// ---- shift switching -----------------------------------------------------------------

double PyxaNodeDataClient::readShiftThresholdMs() const {
  const json::value* v = config_.find("shiftSwitchThresholdMs");
  // An absent key gives 60000 ms; any non-number gives NaN, which makes every comparison with it
  // false.
  if (!v) return 60000;
  if (v->is_number()) return v->to_number<double>();
  return std::numeric_limits<double>::quiet_NaN();
}

std::int64_t PyxaNodeDataClient::plannedShiftUntilMs() const {
  const auto& state = config_.runtimeState;
  if (!state) return 0;
  const json::value& until = state->forceShiftUntil;
  std::optional<std::int64_t> ms;
  // A value that is not a string, or does not parse as a time, gives 0: no planned window.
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
  // While connected, the outage start is now, so the outage length is zero.
  in.disconnectedSinceMs = disconnectedSince_.value_or(in.nowMs);
  in.thresholdMs = shiftThresholdMs_;
  return pyxa::node::shouldUseShift(in);
}

void PyxaNodeDataClient::redirectToShift(const DoorRequest& request, const ResponsePtr& res) {
  const std::string& address = shiftAddress_;
  // The missing address is checked first, so even a GET gets 503 when no shift service is
  // configured.
  if (address.empty()) {
    respondError(*res, 503, SHIFT_NOT_CONFIGURED_TEXT);
    return;
  }
  if (request.method != "GET") {
    respondError(*res, 503, SHIFT_ONLY_GET_TEXT);
    return;
  }
  const std::string location = shiftLocation(address, request.target, isPlannedShift());
  const std::string body = std::string(SHIFT_REDIRECT_TEXT_PREFIX) + location;
  // A 302 redirect to the shift location with a short plain-text body of matching length.
  if (!res->writeHead(302, {{"location", location},
                            {"content-type", "text/plain; charset=utf-8"},
                            {"content-length", std::to_string(body.size())}}) ||
      !res->end(body)) {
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
  // Zero or negative falls back to 600000 ms. The deadline is fixed when the loop starts and is
  // not moved by a later beginResuming while it runs.
  long long maxWait = config_.integer("shiftDrainMaxWaitMs", 600000);
  if (maxWait <= 0) maxWait = 600000;
  drainRunning_ = true;
  asio::co_spawn(io_, drainLoop(shared_from_this(), timeutil::nowMs() + maxWait), reportTo(log_));
}

asio::awaitable<void> PyxaNodeDataClient::drainLoop([[maybe_unused]] std::shared_ptr<PyxaNodeDataClient> self,
                                                    std::int64_t deadlineMs) {
  long long interval = config_.integer("shiftDrainCheckIntervalMs", 5000);
  // The same fallback applies to the check interval: zero or negative gives 5000 ms.
  if (interval <= 0) interval = 5000;
  for (;;) {
    // Checked on every pass: stop() or a finished resume ends the loop.
    if (!resumingAfterShift_ || stopped_) break;
    if (timeutil::nowMs() > deadlineMs) {
      log_->error(std::string(LOG_PREFIX) +
                  "очередь смены не подтверждена забранной за отведённое время — обычный режим включён всё равно");
      resumingAfterShift_ = false;
      break;
    }
    // With no local database the queue cannot be checked, so normal mode resumes at once.
    if (!localDb_) {
      resumingAfterShift_ = false;
      break;
    }
    QueryOutcome outcome = co_await localDb_->query(std::string(SHIFT_QUEUE_WAITING_SQL));
    // Checked again because stop() may have run while the query was pending.
    if (!resumingAfterShift_ || stopped_) break;
    if (!outcome) {
      log_->error(std::string(LOG_PREFIX) + "проверка очереди смены не удалась — " + outcome.error->message);
      resumingAfterShift_ = false;
      break;
    }
    const json::array rows = outcome.result.rows();
    // -1 when there is no row, no n or a non-number, so only an exact 0 ends resuming; a row
    // {"n":3} means wait one interval and ask again.
    long long waiting = -1;
    if (!rows.empty() && rows.front().is_object())
      if (const json::value* n = rows.front().get_object().if_contains("n"); n && n->is_number())
        waiting = n->to_number<long long>();
    if (waiting == 0) {
      log_->log(std::string(LOG_PREFIX) + "очередь смены забрана Pyxa Server — обычный режим");
      resumingAfterShift_ = false;
      break;
    }
    drainCheckTimer_ = std::make_unique<asio::steady_timer>(io_, std::chrono::milliseconds(interval));
    auto [ec] = co_await drainCheckTimer_->async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancellation by stop() ends the loop.
    if (ec) break;
  }
  // Cleared so a later startQueueDrainCheck can start a new loop with a fresh deadline.
  drainCheckTimer_.reset();
  drainRunning_ = false;
}

}  // namespace pyxa::node
