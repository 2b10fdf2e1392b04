/*
 * Hands out connections, with count_ keeping open plus opening connections at or below max.
 * acquire reuses an idle connection (newest first), or else takes a slot and opens one, or else
 * queues a Waiter whose timer serves both as the deadline and as the wake-up. giveBack hands a
 * connection straight to the oldest waiter, and closeCounted passes a freed slot to it through
 * offerSlot, counted on its behalf. Idle entries carry an id, so the idle-watch callbacks, which
 * hold only a weak pointer, remove the matching entry or nothing once it has been taken. end marks
 * the pool ended, closes the idle connections and wakes the waiters, which then fail.
 */
#include "pg/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace pyxa::pg {
namespace asio = boost::asio;

namespace {
const char* const kEnded = "пул соединений с базой закрыт";

// Rounds up to whole seconds for the message: 1500 ms gives 2, and 1000 ms gives 1.
long long seconds(std::chrono::milliseconds ms) { return (ms.count() + 999) / 1000; }
}  // namespace

struct Pool::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;               // expires at the caller's deadline; cancelled to wake it
  std::optional<Connection> connection;   // handed over by giveBack
  // When set, count_ was already raised by offerSlot, so the waiter must open a connection;
  // openNew lowers count_ again if that fails.
  bool slot = false;                      // may open a connection of its own (already counted)
};

Pool::Pool(asio::any_io_executor executor, PoolOptions options, PoolLog log)
    : executor_(std::move(executor)), options_(std::move(options)), log_(std::move(log)) {
  // With a max of zero no slot could ever be taken; it is raised to one.
  if (options_.max == 0) options_.max = 1;
}

Pool::~Pool() {
  for (auto& entry : idle_) entry.connection.close();
}

void Pool::report(PoolEvent event, const std::string& message) const {
  if (log_) log_(event, message);
}

asio::awaitable<Acquired> Pool::acquire() {
  // Keeps the pool alive across the suspensions below.
  auto self = shared_from_this();
  if (ended_) co_return Acquired{Error{kEnded}, {}};
  // Taken once, so the wait for a free connection and the connect share one time budget.
  const auto deadline = std::chrono::steady_clock::now() + options_.connect.timeout;
  while (!idle_.empty()) {
    Connection c = std::move(idle_.back().connection);
    idle_.pop_back();
    // Stopped before the check so that the watch cannot act on a connection that is now in use.
    c.stopIdle();
    if (c.reusable()) co_return Acquired{std::nullopt, std::move(c)};
    // Closing may hand the freed slot to an older waiter; the loop then goes on with the next idle
    // entry.
    closeCounted(c);
  }
  if (count_ < options_.max) {
    // Counted before suspending so that concurrent acquirers see the slot as taken.
    ++count_;
    co_return co_await openNew(deadline);
  }
  auto waiter = std::make_shared<Waiter>(executor_);
  waiter->timer.expires_at(deadline);
  waiters_.push_back(waiter);
  // as_tuple keeps cancellation from throwing; the timer ends through giveBack, offerSlot, end or
  // the deadline.
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waiter->connection) co_return Acquired{std::nullopt, std::move(*waiter->connection)};
  if (waiter->slot) co_return co_await openNew(deadline);
  // After the deadline the waiter is still queued and is removed so that nothing is handed to it
  // later; after end the queue is already empty and this does nothing.
  std::erase(waiters_, waiter);
  if (ended_) co_return Acquired{Error{kEnded}, {}};
  co_return Acquired{Error{"не удалось получить соединение с базой за " +
                               std::to_string(seconds(options_.connect.timeout)) + " с: все соединения заняты",
                           "ETIMEDOUT"},
                     {}};
}

asio::awaitable<Acquired> Pool::openNew(std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  ConnectOptions options = options_.connect;
  // The budget left, but never less than 1 ms, even when the deadline has already passed.
  options.timeout = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               deadline - std::chrono::steady_clock::now()));
  Connected opened = co_await connect(std::move(options));
  if (opened.error) {
    // The slot taken for this attempt is freed and offered to the oldest waiter.
    --count_;
    offerSlot();
    co_return Acquired{std::move(opened.error), {}};
  }
  report(PoolEvent::opened, {});
  // The pool ended while connecting: the new connection is closed and counted out instead of
  // returned.
  if (ended_) {
    closeCounted(opened.connection);
    co_return Acquired{Error{kEnded}, {}};
  }
  co_return Acquired{std::nullopt, std::move(opened.connection)};
}

void Pool::giveBack(Connection connection) {
  if (ended_ || !connection.reusable()) {
    closeCounted(connection);
    return;
  }
  // The connection stays counted, so count_ does not change on a direct hand-over.
  if (!waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->connection = std::move(connection);
    waiter->timer.cancel();
    return;
  }
  makeIdle(std::move(connection));
}

void Pool::destroy(Connection connection) { closeCounted(connection); }

void Pool::closeCounted(Connection& connection) {
  // Guards against a double decrement when a connection is closed twice.
  if (!connection.isOpen()) return;  // closed before: counted out already
  connection.close();
  --count_;
  report(PoolEvent::closed, {});
  offerSlot();
}

void Pool::offerSlot() {
  // A slot is offered only when one is really free; the waiter opens the connection from its own
  // acquire.
  if (ended_ || waiters_.empty() || count_ >= options_.max) return;
  auto waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->slot = true;
  ++count_;
  waiter->timer.cancel();
}

void Pool::makeIdle(Connection connection) {
  // Ids only grow, so a late callback for an entry that was taken and pooled again (under a new
  // id) finds nothing.
  const std::uint64_t id = ++nextIdleId_;
  std::weak_ptr<Pool> pool = weak_from_this();
  connection.watchIdle(
      options_.idleTimeout,
      [pool, id](std::string message) {
        if (auto p = pool.lock()) p->dropIdle(id, std::move(message));
      },
      [pool, id] {
        if (auto p = pool.lock()) p->dropIdle(id, std::nullopt);
      });
  idle_.push_back(Idle{id, std::move(connection)});
}

void Pool::dropIdle(std::uint64_t id, std::optional<std::string> error) {
  auto it = std::find_if(idle_.begin(), idle_.end(), [id](const Idle& entry) { return entry.id == id; });
  // Already taken by acquire or end.
  if (it == idle_.end()) return;
  Connection connection = std::move(it->connection);
  idle_.erase(it);
  if (error) report(PoolEvent::idleFailed, *error);
  closeCounted(connection);
}

void Pool::end() {
  if (ended_) return;
  ended_ = true;
  auto idle = std::move(idle_);
  // A moved-from vector is valid but not guaranteed empty.
  idle_.clear();
  for (auto& entry : idle) closeCounted(entry.connection);
  auto waiters = std::move(waiters_);
  waiters_.clear();
  // Woken with neither a connection nor a slot, each waiter sees ended_ and fails.
  for (auto& w : waiters) w->timer.cancel();
}

asio::awaitable<Outcome> Pool::run(const std::string& sql, const Params& params, bool extended, RowSink* sink) {
  auto self = shared_from_this();
  Acquired acquired = co_await acquire();
  if (acquired.error) co_return Outcome{std::move(acquired.error), {}};
  Outcome out = co_await acquired.connection.run(sql, params, extended, sink);
  // Given back even after an error; giveBack closes it when it cannot be reused.
  giveBack(std::move(acquired.connection));
  co_return out;
}

asio::awaitable<Result> Pool::query(const std::string& sql, const Params& params) {
  Outcome out = co_await run(sql, params, true);
  if (out.error) throw std::move(*out.error);
  co_return std::move(out.result);
}

}  // namespace pyxa::pg
