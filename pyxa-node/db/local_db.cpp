/*
 * Serves the data channel's database frames from the node's local PostgreSQL: `db_query`,
 * `db_connect` and `db_release` each become a DbReply, either one JSON text or a start, chunk…,
 * end sequence whose chunks carry the payload as base64. LocalDb keeps its state in a shared Impl
 * that every running coroutine also holds, so an operation in flight keeps the pool, the pinned
 * map and the spare buffers alive after the LocalDb is gone. A query runs either on any pooled
 * connection or on a connection pinned by `db_connect`, where statements queue and run one at a
 * time. `releaseAll` and `end` destroy every pinned connection and bump a counter, so a connect
 * still waiting on the pool at that moment hands its connection back instead of pinning it.
 * `handleDbFrame` answers even when no database is configured.
 */
#include "pyxa-node/db/local_db.hpp"

#include "common/base64_append.hpp"
#include "common/json_text.hpp"
#include "common/random.hpp"
#include "common/settings.hpp"
#include "pyxa-node/db/payload.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <deque>
#include <unordered_map>

namespace pyxa::node {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Error message for `db_query` and `db_connect` when `handleDbFrame` is given no database.
const char* const kNoDatabase = "узел не настроен на доступ к локальной базе";
// Payload buffers kept from one reply to the next: up to 32 MiB, let go of
// after a minute without replies.
constexpr std::size_t kSparePieces = 64;
constexpr std::chrono::seconds kSpareQuiet{60};

// A connection pinned for one caller's transaction. Statements for it run one
// at a time in arrival order: `busy` marks one running, `queue` holds the
// timers of the waiting ones (cancelled to hand over the turn).
struct Pinned {
  pg::Connection connection;
  // Stays true when a finished statement hands its turn straight to a queued one, so a newly
  // arriving statement cannot jump ahead of the queue.
  bool busy = false;
  // Each waiter's timer expires at time_point::max, so it wakes only when the statement ahead of
  // it cancels it.
  std::deque<std::shared_ptr<asio::steady_timer>> queue;
  bool released = false;  // `release` was called: back to the pool once idle
  // Checked by a queued statement once it wakes, since `releaseEvery` may have destroyed the
  // connection while it waited.
  bool done = false;      // the connection has left this entry (pooled or destroyed)
};

}  // namespace

// Shared by LocalDb and every operation it runs, so that an operation still
// under way when the LocalDb goes away finds its state intact. Loop only.
struct LocalDb::Impl {
  asio::any_io_executor executor;
  std::shared_ptr<pg::Pool> pool;
  DbLog log;
  // Keyed by the random hex id that `runConnect` returns to the caller as `connection_id`.
  std::unordered_map<std::string, std::shared_ptr<Pinned>> pinned;
  // The buffers of the last chunked replies, for the next ones to write into.
  std::shared_ptr<detail::SparePieces> spare;
  std::uint64_t releases = 0;  // times `releaseAll` ran: a connect that waited across one pins nothing
  // Set by `end`; a connect that finishes acquiring afterwards gives its connection back and
  // fails.
  bool ended = false;

  void write(bool isError, const std::string& line) const {
    // Logging is optional: without a DbLog the line is dropped.
    if (log) log(isError, line);
  }
};

// ---- settings and errors ----

pg::PoolOptions poolOptions(const json::object& dbConfig) {
  pg::PoolOptions o;
  o.connect.host = settings::getText(dbConfig, "host");
  // The port defaults to 5432 and is passed on as text.
  o.connect.port = std::to_string(settings::getInteger(dbConfig, "port", 5432));
  o.connect.database = settings::getText(dbConfig, "name");
  o.connect.user = settings::getText(dbConfig, "user");
  o.connect.password = settings::getText(dbConfig, "password");
  o.connect.timeout = std::chrono::milliseconds(10'000);
  // libpq's own sslmode, "prefer": TLS whenever the server offers it.
  o.connect.parameters = {{"gssencmode", "disable"}};
  long long max = settings::getInteger(dbConfig, "poolMax", 10);
  // A `poolMax` of 0 or below falls back to 10; for example, -3 gives a pool of 10.
  o.max = max > 0 ? static_cast<std::size_t>(max) : 10;
  o.idleTimeout = std::chrono::milliseconds(30'000);
  return o;
}

json::object toJson(const pg::Error& error) {
  json::object o;
  o["message"] = error.message;
  // The code is added only when the error has one, so replies carry no empty `code`.
  if (!error.code.empty()) o["code"] = error.code;
  return o;
}

// ---- results ----

bool QueryResult::writePayload(std::string& out, std::size_t limit) const {
  return detail::writeResultPayload(result_.native(), out, limit);
}

json::array QueryResult::rows() const {
  // Builds the same payload text that `db_query` replies carry and parses it back, so rows come
  // out in the reply's form; the limit takes its default.
  std::string payload;
  writePayload(payload);
  boost::system::error_code ec;
  json::value parsed = json_text::parse(payload, ec);
  return std::move(parsed.as_object()["rows"].as_array());
}

json::value QueryResult::rowCount() const {
  if (!result_) return nullptr;
  // Null without a result, or when the command tag holds no row count.
  if (auto count = pg::commandRowCount(result_.commandTag())) return *count;
  return nullptr;
}

json::array QueryResult::fields() const {
  json::array out;
  for (int c = 0; c < result_.columns(); ++c) out.push_back(json::object{{"name", result_.name(c)}});
  return out;
}

std::size_t QueryResult::size() const { return static_cast<std::size_t>(result_.rows()); }

// ---- replies ----

DbReply::DbReply(std::string frame) : text_(std::move(frame)) {}

// `requestId` is already serialized JSON and is pasted raw into every frame head.
DbReply::DbReply(std::string requestId, std::vector<std::string> pieces, std::size_t payloadBytes,
                 std::shared_ptr<detail::SparePieces> spare)
    : chunked_(true),
      requestId_(std::move(requestId)),
      pieces_(std::move(pieces)),
      payloadBytes_(payloadBytes),
      spare_(std::move(spare)) {}

// Writes `headroom` NUL bytes first so the caller can put its own framing in front in place; the
// object is left open for the caller to add fields and the closing brace.
std::string DbReply::frameHead(std::string_view type, std::size_t headroom) const {
  std::string head(headroom, '\0');
  head += "{\"type\":\"";
  head += type;
  head += '"';
  if (!requestId_.empty()) {
    head += ",\"request_id\":";
    head += requestId_;
  }
  return head;
}

// Yields one frame per call until nullopt: a plain reply yields its text once, a chunked one
// yields start, one chunk per piece, then end.
std::optional<std::string> DbReply::next(std::size_t headroom) {
  if (!chunked_) {
    // A default DbReply has empty text and yields nothing, so no frame goes out.
    if (stage_ != 0 || text_.empty()) return std::nullopt;
    stage_ = 1;
    if (headroom == 0) return std::move(text_);
    return std::string(headroom, '\0') + std::exchange(text_, std::string());
  }
  switch (stage_) {
    case 0:
      stage_ = 1;
      // For example {"type":"db_query_result_start","request_id":7,"bytes":1200000}.
      return frameHead("db_query_result_start", headroom) + ",\"bytes\":" + std::to_string(payloadBytes_) + "}";
    case 1: {
      std::string& piece = pieces_[sent_];
      // One buffer per piece: the head, the base64 written in place, the tail.
      std::string frame = frameHead("db_query_result_chunk", headroom);
      // The 12 bytes cover the `,"data":"` before the base64 and the `"}` after it.
      frame.reserve(frame.size() + 12 + encoding::base64Length(piece.size()));
      frame += ",\"data\":\"";
      encoding::appendBase64(frame, piece);
      frame += "\"}";
      // The piece's buffer goes to the spare pool for later replies; the emptied slot is reset to
      // a valid empty string.
      spare_->giveBack(std::move(piece));
      piece = std::string();
      if (++sent_ == pieces_.size()) stage_ = 2;
      return frame;
    }
    case 2:
      stage_ = 3;
      // Frees the now empty piece slots before the end frame is handed out.
      pieces_ = {};
      return frameHead("db_query_result_end", headroom) + "}";
    default:
      return std::nullopt;
  }
}

std::size_t dbResponseLimit(const json::object& settings) {
  // A missing or non-numeric setting counts as 0 and so gives the default.
  const double n = pyxa::settings::numberOf(settings.if_contains("maxDbResponseBytes")).value_or(0);
  if (n == 0) return DB_RESPONSE_DEFAULT_LIMIT;
  // Negative values land here as well and clamp to the minimum.
  if (n <= static_cast<double>(DB_RESPONSE_MIN_LIMIT)) return DB_RESPONSE_MIN_LIMIT;
  // 1.8e19 and above exceed what size_t holds, so the limit becomes unlimited.
  if (n >= 1.8e19) return SIZE_MAX;
  return static_cast<std::size_t>(n);
}

std::string makeErrorReply(std::string_view requestType, const json::value* requestId, const pg::Error& error) {
  json::object frame;
  // The reply type mirrors the request kind; any other kind is answered as a query result.
  frame["type"] = requestType == "db_connect"   ? "db_connect_result"
                  : requestType == "db_release" ? "db_release_result"
                                                : "db_query_result";
  if (requestId) frame["request_id"] = *requestId;
  frame["error"] = toJson(error);
  return json_text::serialize(frame);
}

// ---- operations ----

namespace {

QueryOutcome outcomeOf(pg::Outcome exec) {
  QueryOutcome out;
  if (exec.error) {
    out.error = std::move(exec.error);
  } else {
    out.result = QueryResult(std::move(exec.result));
  }
  return out;
}

// With `sink`, the rows go to it as they arrive (pg::Connection::run).
asio::awaitable<QueryOutcome> runPooled(std::shared_ptr<LocalDb::Impl> impl, std::string sql, json::value params,
                                        pg::RowSink* sink = nullptr) {
  pg::Params texts;
  // A parameter that cannot be encoded fails before the pool is touched.
  if (auto error = pg::encodeParams(params, texts)) co_return QueryOutcome{std::move(error), {}};
  co_return outcomeOf(co_await impl->pool->run(sql, texts, !texts.empty(), sink));
}

pg::Error unknownConnection(const std::string& id) {
  return pg::Error{"неизвестное или уже закрытое соединение: " + id, "UNKNOWN_CONNECTION"};
}

asio::awaitable<QueryOutcome> runPinned(std::shared_ptr<LocalDb::Impl> impl, std::string id, std::string sql,
                                        json::value params, pg::RowSink* sink = nullptr) {
  auto it = impl->pinned.find(id);
  // An unknown id fails before its parameters are even encoded.
  if (it == impl->pinned.end()) co_return QueryOutcome{unknownConnection(id), {}};
  auto pin = it->second;
  pg::Params texts;
  if (auto error = pg::encodeParams(params, texts)) co_return QueryOutcome{std::move(error), {}};

  if (pin->busy) {
    auto turn = std::make_shared<asio::steady_timer>(impl->executor, asio::steady_timer::time_point::max());
    pin->queue.push_back(turn);
    // as_tuple keeps the cancellation that signals this statement's turn from throwing.
    co_await turn->async_wait(asio::as_tuple(asio::use_awaitable));
  } else {
    pin->busy = true;
  }
  QueryOutcome result;
  // The connection was destroyed by `releaseEvery` during the wait, so the statement fails without
  // running.
  if (pin->done) {
    result.error = pg::Error{"транзакционное соединение закрыто"};
  } else {
    result = outcomeOf(co_await pin->connection.run(sql, texts, !texts.empty(), sink));
  }
  // Hand the turn to the next statement, or give the connection back when
  // it was released meanwhile.
  if (!pin->queue.empty()) {
    auto next = std::move(pin->queue.front());
    pin->queue.pop_front();
    next->cancel();
  } else {
    pin->busy = false;
    // Completes a `releaseOne` that found the connection busy: the last statement to finish
    // returns it to the pool.
    if (pin->released && !pin->done) {
      pin->done = true;
      impl->pool->giveBack(std::move(pin->connection));
    }
  }
  co_return result;
}

asio::awaitable<ConnectOutcome> runConnect(std::shared_ptr<LocalDb::Impl> impl) {
  // Snapshot taken before waiting on the pool, compared once the connection arrives.
  const std::uint64_t releases = impl->releases;
  auto acquired = co_await impl->pool->acquire();
  if (acquired.error) co_return ConnectOutcome{std::move(acquired.error), {}};
  if (impl->ended) {
    impl->pool->giveBack(std::move(acquired.connection));
    co_return ConnectOutcome{pg::Error{"пул соединений с базой закрыт"}, {}};
  }
  // The channel that asked was lost while this waited: nobody could ever
  // release the pin, so the connection goes back at once.
  if (impl->releases != releases) {
    impl->pool->giveBack(std::move(acquired.connection));
    co_return ConnectOutcome{pg::Error{"связь с Pyxa Server оборвалась, пока ожидалось соединение"}, {}};
  }
  std::string id;
  // Draws again until the id is unused, so two pins never share one.
  do {
    id = random::randomHex(8);
  } while (impl->pinned.contains(id));
  auto pin = std::make_shared<Pinned>();
  pin->connection = std::move(acquired.connection);
  impl->pinned.emplace(id, std::move(pin));
  impl->write(false, "Pyxa Node DB: выделено транзакционное соединение " + id);
  co_return ConnectOutcome{std::nullopt, id};
}

void releaseOne(LocalDb::Impl& impl, const std::string& id) {
  auto it = impl.pinned.find(id);
  // An unknown or already released id is ignored; `db_release` still reports success.
  if (it == impl.pinned.end()) return;
  auto pin = std::move(it->second);
  impl.pinned.erase(it);
  pin->released = true;
  // A busy connection stays with its running statement, which returns it when the queue empties.
  if (!pin->busy) {
    pin->done = true;
    impl.pool->giveBack(std::move(pin->connection));
  }
  impl.write(false, "Pyxa Node DB: транзакционное соединение освобождено " + id);
}

void releaseEvery(LocalDb::Impl& impl) {
  ++impl.releases;
  // The whole map is detached first, so a statement that wakes later no longer finds its pin.
  auto pinned = std::move(impl.pinned);
  impl.pinned.clear();
  for (auto& [id, pin] : pinned) {
    pin->done = true;
    // Destroyed rather than pooled, since a transaction may be half done on it.
    impl.pool->destroy(std::move(pin->connection));  // a running statement ends with an error
  }
  if (!pinned.empty()) {
    impl.write(false, "Pyxa Node DB: аварийно закрыты транзакционные соединения: " + std::to_string(pinned.size()));
  }
}

std::string textOf(const json::value* v) {
  if (!v) return {};
  // Non-text values are serialized, e.g. 5 becomes "5", which names no pin and fails as unknown.
  if (v->is_string()) return std::string(v->get_string());
  return json_text::serialize(*v);
}

// A `connection_id` that names a pinned connection: a non-empty text; other
// values that a script would take as set (numbers but 0, true, lists, objects)
// name none and fail as unknown.
bool isSet(const json::value* v) {
  if (!v || v->is_null()) return false;
  if (v->is_string()) return !v->get_string().empty();
  if (v->is_bool()) return v->get_bool();
  // 0, false, "", null or a missing id send the statement to the pool instead.
  if (v->is_number()) return v->to_number<double>() != 0;
  return true;
}

// Dispatches on `type`: release and connect give small JSON replies; a query streams its rows into
// a size-bounded payload and then picks a single-frame or chunked reply.
asio::awaitable<DbReply> runFrame(std::shared_ptr<LocalDb::Impl> impl, json::object frame, std::size_t limit) {
  const json::value* type = frame.if_contains("type");
  const std::string_view kind = type && type->is_string() ? std::string_view(type->get_string()) : std::string_view();
  const json::value* requestId = frame.if_contains("request_id");

  if (kind == "db_release") {
    // A non-text `connection_id` releases nothing, and the reply is still a success.
    if (const auto* id = frame.if_contains("connection_id"); id && id->is_string()) {
      releaseOne(*impl, std::string(id->get_string()));
    }
    json::object reply{{"type", "db_release_result"}};
    if (requestId) reply["request_id"] = *requestId;
    co_return DbReply(json_text::serialize(reply));
  }
  if (kind == "db_connect") {
    auto outcome = co_await runConnect(impl);
    if (outcome.error) co_return DbReply(makeErrorReply(kind, requestId, *outcome.error));
    json::object reply{{"type", "db_connect_result"}};
    if (requestId) reply["request_id"] = *requestId;
    reply["connection_id"] = outcome.connectionId;
    co_return DbReply(json_text::serialize(reply));
  }
  // Any other type yields an empty reply, so nothing is sent back.
  if (kind != "db_query") co_return DbReply();

  const json::value* sql = frame.if_contains("sql");
  if (!sql || !sql->is_string()) {
    co_return DbReply(makeErrorReply(kind, requestId, pg::Error{"в запросе нет текста SQL"}));
  }
  json::value params = nullptr;
  if (const auto* p = frame.if_contains("params")) params = *p;
  const json::value* connectionId = frame.if_contains("connection_id");
  // The reply's frame is its head followed by the payload with "," for its
  // "{": the payload may take the limit less the head. Its rows are
  // converted as they arrive.
  std::string id = requestId ? json_text::serialize(*requestId) : std::string();
  std::string head = "{\"type\":\"db_query_result\"";
  if (requestId) head += ",\"request_id\":" + id;
  // The payload's budget is the limit less the head, e.g. limit 1000 and a 40-byte head leave 960;
  // a head at or over the limit leaves 0.
  detail::PayloadBuilder payload(DB_RESULT_CHUNK_BYTES, limit > head.size() ? limit - head.size() : 0,
                                 *impl->spare);
  // (co_await inside a conditional expression is miscompiled by GCC 12.)
  QueryOutcome outcome;
  if (isSet(connectionId)) {
    outcome = co_await runPinned(impl, textOf(connectionId), std::string(sql->get_string()), std::move(params),
                                 &payload);
  } else {
    outcome = co_await runPooled(impl, std::string(sql->get_string()), std::move(params), &payload);
  }
  if (outcome.error) co_return DbReply(makeErrorReply(kind, requestId, *outcome.error));
  payload.finish(outcome.result.native());
  // Too large is reported as a coded error instead of a truncated result.
  if (payload.overLimit()) {
    json::object reply;
    reply["type"] = "db_query_result";
    if (requestId) reply["request_id"] = *requestId;
    reply["error"] = json::object{
        {"code", "RESULT_TOO_LARGE"},
        {"message", "Ответ базы превышает допустимый размер; используйте постраничную выборку"}};
    co_return DbReply(json_text::serialize(reply));
  }
  const std::size_t payloadBytes = payload.size();
  std::vector<std::string> pieces = payload.takePieces();
  // Chunked when the single-frame text would exceed one piece; the head then comes from
  // `frameHead`, not from this string.
  if (head.size() + payloadBytes > DB_RESULT_CHUNK_BYTES) {
    co_return DbReply(std::move(id), std::move(pieces), payloadBytes, impl->spare);
  }
  // Smaller than a piece, so the payload is the one piece.
  head += ',';
  // Skips the payload's own opening "{", so head, comma and the rest form one JSON object.
  head.append(pieces.front(), 1);
  impl->spare->giveBack(std::move(pieces.front()));
  co_return DbReply(std::move(head));
}

}  // namespace

// ---- LocalDb ----

LocalDb::LocalDb(asio::any_io_executor executor, pg::PoolOptions options, DbLog log)
    : impl_(std::make_shared<Impl>()) {
  impl_->executor = executor;
  impl_->spare = std::make_shared<detail::SparePieces>(executor, kSparePieces, DB_RESULT_CHUNK_BYTES, kSpareQuiet);
  impl_->log = log;
  pg::PoolLog poolLog;
  if (log) {
    // Pool events become log lines, with only a failure while idle logged as an error.
    poolLog = [log](pg::PoolEvent event, const std::string& message) {
      switch (event) {
        case pg::PoolEvent::opened:
          log(false, "Pyxa Node DB: соединение PostgreSQL открыто");
          break;
        case pg::PoolEvent::closed:
          log(false, "Pyxa Node DB: соединение PostgreSQL закрыто");
          break;
        case pg::PoolEvent::idleFailed:
          log(true, "Pyxa Node DB: ошибка пула PostgreSQL — " + message);
          break;
      }
    };
  }
  // The pool is built last, since the executor and options are moved into it.
  impl_->pool = std::make_shared<pg::Pool>(std::move(executor), std::move(options), std::move(poolLog));
}

LocalDb::LocalDb(asio::any_io_executor executor, const json::object& dbConfig, DbLog log)
    : LocalDb(std::move(executor), poolOptions(dbConfig), std::move(log)) {}

// Ends the pool and the spare buffers with the object; operations still running keep the Impl
// itself alive.
LocalDb::~LocalDb() { end(); }

asio::awaitable<QueryOutcome> LocalDb::query(std::string sql, json::value params) {
  return runPooled(impl_, std::move(sql), std::move(params));
}

asio::awaitable<QueryOutcome> LocalDb::queryOn(std::string connectionId, std::string sql, json::value params) {
  return runPinned(impl_, std::move(connectionId), std::move(sql), std::move(params));
}

asio::awaitable<ConnectOutcome> LocalDb::connect() { return runConnect(impl_); }

void LocalDb::release(const std::string& connectionId) { releaseOne(*impl_, connectionId); }

void LocalDb::releaseAll() { releaseEvery(*impl_); }

void LocalDb::end() {
  // A second `end`, e.g. from the destructor after an explicit call, does nothing.
  if (impl_->ended) return;
  // Runs before `ended` is set and bumps `releases`, so a connect waiting on the pool will give
  // its connection back.
  releaseEvery(*impl_);
  impl_->ended = true;
  impl_->pool->end();
  // Closes the spare buffer pool last, once no pinned connection remains.
  impl_->spare->close();
}

asio::awaitable<DbReply> LocalDb::handleFrame(json::object frame, std::size_t limitBytes) {
  return runFrame(impl_, std::move(frame), limitBytes);
}

std::size_t LocalDb::pinnedCount() const { return impl_->pinned.size(); }
std::size_t LocalDb::openConnections() const { return impl_->pool->open(); }
std::size_t LocalDb::idleConnections() const { return impl_->pool->idle(); }

// Without a database, releases still succeed, queries and connects fail with a message, and other
// frames get no reply.
asio::awaitable<DbReply> handleDbFrame(LocalDb* db, json::object frame, std::size_t limitBytes) {
  if (db) co_return co_await db->handleFrame(std::move(frame), limitBytes);
  const json::value* type = frame.if_contains("type");
  const std::string_view kind = type && type->is_string() ? std::string_view(type->get_string()) : std::string_view();
  const json::value* requestId = frame.if_contains("request_id");
  if (kind == "db_release") {
    json::object reply{{"type", "db_release_result"}};
    if (requestId) reply["request_id"] = *requestId;
    co_return DbReply(json_text::serialize(reply));
  }
  if (kind == "db_query" || kind == "db_connect") {
    co_return DbReply(makeErrorReply(kind, requestId, pg::Error{kNoDatabase}));
  }
  co_return DbReply();
}

}  // namespace pyxa::node
