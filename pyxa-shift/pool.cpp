/*
 * Runs one SQL statement at a time over a bounded set of libpq connections without blocking. Each
 * connection's socket is an asio stream_descriptor, and its read or write readiness drives libpq's
 * asynchronous connect, send, flush and result calls. query takes a connection from acquire, runs
 * the statement in run, and a Lease hands it back through release when the scope ends. open_
 * counts every place held, whether idle, leased or connecting; most paths that give one up call
 * grantSlot so a queued Waiter may open a connection. Idle connections carry a timer and a read
 * watch, both keyed to idleGeneration.
 */
#include "pyxa-shift/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <libpq-fe.h>

#include <algorithm>

namespace asio = boost::asio;
using asio::use_awaitable;

namespace pyxa::shift {

namespace {

// libpq's message without its trailing line break, first line only.
std::string connMessage(PGconn* pg) {
  // A null PGconn gets a fixed text. Otherwise only the first line is kept ("a\nb" gives "a"), and
  // an empty message falls back to a generic one.
  std::string text = pg ? PQerrorMessage(pg) : "out of memory";
  auto end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  if (text.empty()) text = "connection failure";
  return text;
}

// A result without a primary message uses the connection's message, and a missing SQLSTATE becomes
// empty, so logText leaves the message unchanged.
DbError resultError(PGresult* r, PGconn* pg) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return DbError(primary ? primary : connMessage(pg), state ? state : "");
}

// Completion token that returns the error code in a tuple instead of throwing, so callers can tell
// a cancelled wait from a failed one.
constexpr auto asTuple = asio::as_tuple(use_awaitable);

}  // namespace

// rfind at position 0 is a prefix test: only SQLSTATE class 22 is rewritten. Each quoted span
// becomes an opening quote, an ellipsis and a closing quote, so 'integer: "abc"' gives 'integer:
// "…"'. Text after an unmatched quote is dropped.
std::string DbError::logText() const {
  std::string text = what();
  if (sqlstate_.rfind("22", 0) != 0) return text;
  std::string out;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      out += quoted ? "\"" : "\"…";
      quoted = !quoted;
    } else if (!quoted) {
      out += c;
    }
  }
  return out;
}

// --- PgResult ---

void PgResult::Clear::operator()(pg_result* r) const { PQclear(r); }
PgResult::PgResult(pg_result* r) : result_(r) {}
// rows and columns give 0 for a default-constructed result; the other accessors assume a result is
// held and the indexes are in range.
int PgResult::rows() const { return result_ ? PQntuples(result_.get()) : 0; }
int PgResult::columns() const { return result_ ? PQnfields(result_.get()) : 0; }
std::string_view PgResult::name(int column) const { return PQfname(result_.get(), column); }
unsigned PgResult::type(int column) const { return PQftype(result_.get(), column); }
bool PgResult::isNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
// Uses the length libpq reports. The view points into the PGresult and lasts only as long as this
// PgResult holds it.
std::string_view PgResult::value(int row, int column) const {
  return {PQgetvalue(result_.get(), row, column), static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

// --- connections ---

struct PgPool::Conn {
  explicit Conn(const asio::any_io_executor& ex) : socket(ex), idleTimer(ex) {}
  ~Conn() {
    // Detaches first, so the descriptor is closed once, by PQfinish, and not also by the
    // stream_descriptor.
    detach();
    if (pg) PQfinish(pg);
  }
  // The descriptor belongs to libpq: give it back instead of closing it.
  void detach() {
    // cancel aborts any pending wait; release then hands the descriptor back without closing it.
    if (socket.is_open()) {
      boost::system::error_code ec;
      socket.cancel(ec);
      socket.release();
    }
  }
  // Registers libpq's current socket afresh (libpq may reconnect on a new
  // descriptor while connecting).
  void attach(int fd) {
    // The old descriptor is let go before the new one is assigned, because assign on an open
    // stream_descriptor fails.
    detach();
    socket.assign(fd);
  }

  PGconn* pg = nullptr;
  asio::posix::stream_descriptor socket;
  asio::steady_timer idleTimer;
  bool idle = false;
  std::uint64_t idleGeneration = 0;  // bumped whenever the connection leaves the idle list
};

// release fills in conn and grantSlot sets slot, each before cancelling the timer; a deadline or
// end() wakes the waiter with neither set.
struct PgPool::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;           // wakes the waiter at its deadline or when served
  std::shared_ptr<Conn> conn;         // a connection handed over by release()
  bool slot = false;                  // or the right to open a new one
};

// Gives the connection back to the pool when the query's scope ends.
class PgPool::Lease {
 public:
  // Holding the pool here keeps it alive until the connection is released, even if every other
  // owner has dropped it.
  Lease(std::shared_ptr<PgPool> pool, std::shared_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  // Runs on normal return and on exception alike, so a failed statement still returns or drops its
  // connection.
  ~Lease() { pool_->release(std::move(conn_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

 private:
  std::shared_ptr<PgPool> pool_;
  std::shared_ptr<Conn> conn_;
};

// --- the pool ---

std::shared_ptr<PgPool> PgPool::create(asio::any_io_executor executor, PoolOptions options, LogFn logError) {
  // Uses new, not make_shared, because the constructor is private. Shared ownership is needed for
  // shared_from_this in query and enterIdle.
  return std::shared_ptr<PgPool>(new PgPool(std::move(executor), std::move(options), std::move(logError)));
}

PgPool::PgPool(asio::any_io_executor executor, PoolOptions options, LogFn logError)
    : executor_(std::move(executor)), options_(std::move(options)), logError_(std::move(logError)) {}

PgPool::~PgPool() = default;

asio::awaitable<PgResult> PgPool::query(const std::string& sql, const PgParams& params) {
  auto self = shared_from_this();
  std::shared_ptr<Conn> conn = co_await acquire();
  // The lease exists only once acquire has succeeded, so a failed acquire releases nothing.
  Lease lease(self, conn);
  co_return co_await run(*conn, sql, params);
}

asio::awaitable<std::shared_ptr<PgPool::Conn>> PgPool::acquire() {
  if (ended_) throw DbError("Cannot use a pool after calling end on the pool");
  // The deadline is taken once and covers both the time spent queued and the time spent
  // connecting.
  auto deadline = Clock::now() + std::chrono::milliseconds(options_.connectTimeoutMs);
  // Newest idle connection first. One whose status is no longer OK is discarded and its place is
  // taken out of open_.
  while (!idle_.empty()) {
    std::shared_ptr<Conn> conn = idle_.back();
    idle_.pop_back();
    // Cancels the idle timer and the read watch before the connection is handed out.
    leaveIdle(*conn);
    if (PQstatus(conn->pg) == CONNECTION_OK) co_return conn;
    --open_;
  }
  // At the limit, the coroutine parks as a Waiter whose timer is set to the deadline.
  bool mayOpen = open_ < options_.max;
  if (!mayOpen) {
    auto waiter = std::make_shared<Waiter>(executor_);
    waiter->timer.expires_at(deadline);
    waiters_.push_back(waiter);
    co_await waiter->timer.async_wait(asTuple);
    // A handed-over connection keeps the place in open_ that release did not give up.
    if (waiter->conn) co_return std::move(waiter->conn);
    if (!waiter->slot) {
      // Only a waiter woken without conn or slot is still queued; a served waiter was popped by
      // release or grantSlot, and end() emptied the queue.
      std::erase(waiters_, waiter);
      throw DbError(ended_ ? "Cannot use a pool after calling end on the pool"
                           : "timeout exceeded when trying to connect");
    }
  } else {
    // The place is reserved before connecting, so concurrent acquires count it.
    ++open_;
  }
  // This coroutine now holds one of the pool's places and opens a connection in it.
  std::exception_ptr failure;
  try {
    co_return co_await connect(deadline);
  } catch (...) {
    failure = std::current_exception();
  }
  // Failure path: the place that was reserved above, or granted through slot, is freed and offered
  // to the next waiter before the error propagates.
  --open_;
  grantSlot();
  std::rethrow_exception(failure);
}

// After PQconnectStartParams, libpq's rule is to act as if polling reported WRITING. Each round
// waits for the readiness PQconnectPoll last asked for.
asio::awaitable<std::shared_ptr<PgPool::Conn>> PgPool::connect(Clock::time_point deadline) {
  std::string port = options_.port;
  const char* keys[] = {"host", "port", "dbname", "user", "password", "options", "client_encoding",
                        "application_name", nullptr};
  // DateStyle ISO gives the ISO timestamp text that timestampMs in rows.cpp reads, and
  // client_encoding is fixed to UTF8.
  const char* values[] = {options_.host.c_str(),
                          port.c_str(),
                          options_.database.c_str(),
                          options_.user.c_str(),
                          options_.password.c_str(),
                          "-c DateStyle=ISO,MDY -c IntervalStyle=postgres",
                          "UTF8",
                          "pyxa-shift",
                          nullptr};
  auto conn = std::make_shared<Conn>(executor_);
  // expand_dbname 0: the dbname value is taken literally and not parsed as a connection string.
  conn->pg = PQconnectStartParams(keys, values, 0);
  if (!conn->pg || PQstatus(conn->pg) == CONNECTION_BAD) throw DbError(connMessage(conn->pg));

  // The deadline cancels the wait on the socket; the flag tells why it ended.
  auto timedOut = std::make_shared<bool>(false);
  // The timer holds only a weak_ptr, so it never keeps a finished or abandoned connection alive.
  // When it fires it cancels the socket wait, and timedOut tells that error apart from a real one.
  asio::steady_timer timer(executor_);
  timer.expires_at(deadline);
  timer.async_wait([timedOut, weak = std::weak_ptr<Conn>(conn)](boost::system::error_code ec) {
    // ec is set when the timer was cancelled after success or destroyed on an exception; then
    // nothing is done.
    if (ec) return;
    *timedOut = true;
    if (auto c = weak.lock()) {
      boost::system::error_code ignored;
      c->socket.cancel(ignored);
    }
  });

  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) throw DbError(connMessage(conn->pg));
    int fd = PQsocket(conn->pg);
    if (fd < 0) throw DbError(connMessage(conn->pg));
    // Re-attached every round because PQsocket can change while libpq tries other addresses.
    conn->attach(fd);
    auto [ec] = co_await conn->socket.async_wait(
        status == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                        : asio::posix::descriptor_base::wait_write,
        asTuple);
    // Checked before ec, because a timeout also surfaces as operation_aborted.
    if (*timedOut) throw DbError("timeout exceeded when trying to connect");
    if (ec) throw DbError(ec.message());
    status = PQconnectPoll(conn->pg);
  }
  // A cancelled timer runs its handler with an error, so it leaves the returned connection alone.
  timer.cancel();
  // Nonblocking mode makes PQsendQueryParams and PQflush in run return instead of blocking on a
  // full socket buffer.
  if (PQsetnonblocking(conn->pg, 1) != 0) throw DbError(connMessage(conn->pg));
  co_return conn;
}

// libpq needs every result read until PQgetResult returns null before it accepts the next command,
// so results are drained even after an error.
asio::awaitable<PgResult> PgPool::run(Conn& conn, const std::string& sql, const PgParams& params) {
  PGconn* pg = conn.pg;
  std::vector<const char*> values;
  values.reserve(params.size());
  // nullopt becomes a null pointer, which libpq sends as SQL NULL. Null lengths and formats mean
  // text parameters read up to their terminator.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  if (!PQsendQueryParams(pg, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                         0))
    throw DbError(connMessage(pg));
  for (;;) {
    // PQflush returns 1 while data is still queued, so this waits for writability and tries again.
    int flushed = PQflush(pg);
    if (flushed == 0) break;
    if (flushed < 0) throw DbError(connMessage(pg));
    auto [ec] = co_await conn.socket.async_wait(asio::posix::descriptor_base::wait_write, asTuple);
    if (ec) throw DbError(ec.message());
  }
  PgResult rows;
  std::optional<DbError> failure;
  for (;;) {
    // PQisBusy stays true until a whole result has arrived; each readable event is fed to libpq
    // with PQconsumeInput.
    while (PQisBusy(pg)) {
      auto [ec] = co_await conn.socket.async_wait(asio::posix::descriptor_base::wait_read, asTuple);
      if (ec) throw DbError(ec.message());
      if (!PQconsumeInput(pg)) throw DbError(connMessage(pg));
    }
    PGresult* r = PQgetResult(pg);
    if (!r) break;
    ExecStatusType status = PQresultStatus(r);
    // Only the first error is kept. When there are several result sets, rows keeps the last
    // successful one.
    if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
      if (!failure) failure = resultError(r, pg);
      PQclear(r);
    } else {
      rows = PgResult(r);
    }
    // Draining stops once the connection is bad; that failure is reported below.
    if (PQstatus(pg) == CONNECTION_BAD) break;
  }
  // A server error takes precedence over the connection's message.
  if (failure) throw *failure;
  if (PQstatus(pg) == CONNECTION_BAD) throw DbError(connMessage(pg));
  co_return rows;
}

void PgPool::release(std::shared_ptr<Conn> conn) {
  // A connection left inside a transaction, or with one that failed, is not IDLE and is closed
  // rather than reused.
  bool healthy = !ended_ && PQstatus(conn->pg) == CONNECTION_OK && PQtransactionStatus(conn->pg) == PQTRANS_IDLE;
  if (!healthy) {
    conn.reset();
    --open_;
    grantSlot();
    return;
  }
  // A healthy connection goes straight to the oldest waiter and keeps its place in open_;
  // cancelling the timer resumes that waiter's acquire.
  if (!waiters_.empty()) {
    auto waiter = waiters_.front();
    waiters_.pop_front();
    waiter->conn = std::move(conn);
    waiter->timer.cancel();
    return;
  }
  enterIdle(conn);
}

void PgPool::grantSlot() {
  // The place is reserved here, before the waiter resumes, so no other acquire takes it first.
  if (ended_ || waiters_.empty() || open_ >= options_.max) return;
  auto waiter = waiters_.front();
  waiters_.pop_front();
  waiter->slot = true;
  ++open_;
  waiter->timer.cancel();
}

void PgPool::enterIdle(const std::shared_ptr<Conn>& conn) {
  conn->idle = true;
  // Each idle period gets a new generation. Callbacks from an earlier period (generation 3 while
  // the connection is in period 5) fail the check and return.
  std::uint64_t generation = ++conn->idleGeneration;
  idle_.push_back(conn);
  auto self = shared_from_this();
  std::weak_ptr<Conn> weak = conn;

  // When the idle timeout passes, the connection is dropped; the captured self keeps the pool
  // alive while the timer is pending.
  conn->idleTimer.expires_after(std::chrono::milliseconds(options_.idleTimeoutMs));
  conn->idleTimer.async_wait([self, weak, generation](boost::system::error_code ec) {
    auto c = weak.lock();
    if (ec || !c || !c->idle || c->idleGeneration != generation) return;
    self->dropIdle(c);
  });

  // Anything the server sends to an idle connection is read at once; when it
  // ends the connection (a restart, say), only that connection is dropped.
  struct Watch {
    std::shared_ptr<PgPool> pool;
    std::weak_ptr<Conn> weak;
    std::uint64_t generation;
    // Rearms itself after each read and frees any notifications. Only a failed read or a bad
    // status logs the message and drops the connection.
    void operator()(boost::system::error_code ec) const {
      auto c = weak.lock();
      if (ec || !c || !c->idle || c->idleGeneration != generation) return;
      if (PQconsumeInput(c->pg) && PQstatus(c->pg) == CONNECTION_OK) {
        while (PGnotify* n = PQnotifies(c->pg)) PQfreemem(n);
        c->socket.async_wait(asio::posix::descriptor_base::wait_read, *this);
        return;
      }
      if (pool->logError_) pool->logError_("Pyxa Shift: соединение с базой данных закрыто — " + connMessage(c->pg));
      pool->dropIdle(c);
    }
  };
  conn->socket.async_wait(asio::posix::descriptor_base::wait_read, Watch{self, weak, generation});
}

// Bumping the generation and cancelling both waits makes callbacks that are already queued return
// early.
void PgPool::leaveIdle(Conn& conn) {
  conn.idle = false;
  ++conn.idleGeneration;
  conn.idleTimer.cancel();
  boost::system::error_code ec;
  conn.socket.cancel(ec);
}

void PgPool::dropIdle(const std::shared_ptr<Conn>& conn) {
  auto it = std::find(idle_.begin(), idle_.end(), conn);
  // A connection that is no longer listed is ignored, so the timer and the watch cannot both drop
  // it.
  if (it == idle_.end()) return;
  leaveIdle(*conn);
  idle_.erase(it);
  --open_;
  grantSlot();
}

void PgPool::end() {
  ended_ = true;
  for (auto& conn : idle_) leaveIdle(*conn);
  // Idle connections give up their places at once. Leased ones stay counted until release sees
  // ended_ and drops them.
  open_ -= static_cast<int>(idle_.size());
  idle_.clear();
  // Waiters are moved out first, so each resumed acquire finds neither conn nor slot, sees ended_
  // and throws.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& waiter : waiters) waiter->timer.cancel();
}

}  // namespace pyxa::shift
