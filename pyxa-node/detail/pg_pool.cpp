/*
 * Hands out PgConnections under a cap of `max` counted in `count_`, which includes connections
 * still being opened. `acquire` takes the newest reusable idle connection, opens one while under
 * the cap, or queues a Waiter whose timer sleeps until the deadline. `giveBack` passes a reusable
 * connection straight to the oldest waiter, or parks it idle under `watchIdle`. `closeCounted`
 * lowers the count, and `offerSlot` then lets the oldest waiter open its own connection. `end`
 * closes the idle connections and wakes every waiter to fail.
 */
#include "pyxa-node/detail/pg_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace pyxa::node::detail {
namespace asio = boost::asio;

namespace {
const DbError kEnded{"пул соединений с базой закрыт", ""};

// Rounds up: 1500 ms gives 2.
long long seconds(std::chrono::milliseconds ms) { return (ms.count() + 999) / 1000; }
}  // namespace

struct PgPool::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;                // expires at the caller's deadline; cancelled to wake it
  std::shared_ptr<PgConnection> connection;  // handed over by giveBack
  bool slot = false;                       // may open a connection of its own (already counted)
};

PgPool::PgPool(asio::any_io_executor executor, PoolOptions options, DbLog log)
    : executor_(std::move(executor)), options_(std::move(options)), log_(std::move(log)) {
  // A cap of 0 becomes 1 so `acquire` can ever open a connection.
  if (options_.max == 0) options_.max = 1;
}

// Closes the idle connections directly, without the count or logging of `closeCounted`.
PgPool::~PgPool() {
  for (auto& c : idle_) c->close();
}

void PgPool::log(bool isError, const std::string& line) const {
  if (log_) log_(isError, line);
}

asio::awaitable<Acquired> PgPool::acquire() {
  auto self = shared_from_this();
  if (ended_) co_return Acquired{kEnded, nullptr};
  const auto deadline = std::chrono::steady_clock::now() + options_.connectionTimeout;
  // Newest first. `stopIdle` comes before the check so the idle watches cannot fire on a
  // connection now in use; unfit ones are closed and counted out.
  while (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    c->stopIdle();
    if (c->reusable()) co_return Acquired{std::nullopt, std::move(c)};
    closeCounted(c);
  }
  if (count_ < options_.max) {
    // Counted before the open so acquires running meanwhile see the slot taken.
    ++count_;
    co_return co_await openNew(deadline);
  }
  auto waiter = std::make_shared<Waiter>(executor_);
  waiter->timer.expires_at(deadline);
  waiters_.push_back(waiter);
  // The wait ends at the deadline or when `giveBack`, `offerSlot` or `end` cancels the timer; the
  // waiter's fields, not the wait's result, tell which.
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waiter->connection) co_return Acquired{std::nullopt, std::move(waiter->connection)};
  // `offerSlot` has already counted this slot.
  if (waiter->slot) co_return co_await openNew(deadline);
  // After a timeout the waiter is still queued; after `end` the queue was emptied and this removes
  // nothing.
  std::erase(waiters_, waiter);
  if (ended_) co_return Acquired{kEnded, nullptr};
  co_return Acquired{DbError{"не удалось получить соединение с базой за " + std::to_string(seconds(options_.connectionTimeout)) +
                                 " с: все соединения заняты",
                             "ETIMEDOUT"},
                     nullptr};
}

asio::awaitable<Acquired> PgPool::openNew(std::chrono::steady_clock::time_point deadline) {
  auto self = shared_from_this();
  auto connection = std::make_shared<PgConnection>(executor_);
  PoolOptions options = options_;
  // Only the time left of the caller's deadline, at least 1 ms, so time spent waiting counts
  // against `connectionTimeout`.
  options.connectionTimeout = std::max(std::chrono::milliseconds(1),
                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - std::chrono::steady_clock::now()));
  // A failed open frees its slot and offers it to the next waiter.
  if (auto error = co_await connection->open(options)) {
    --count_;
    offerSlot();
    co_return Acquired{std::move(error), nullptr};
  }
  log(false, "Pyxa Node DB: соединение PostgreSQL открыто");
  // `end` may have run while the open was suspended.
  if (ended_) {
    closeCounted(connection);
    co_return Acquired{kEnded, nullptr};
  }
  co_return Acquired{std::nullopt, std::move(connection)};
}

void PgPool::giveBack(std::shared_ptr<PgConnection> connection) {
  if (!connection) return;
  if (ended_ || !connection->reusable()) {
    closeCounted(connection);
    return;
  }
  // A waiter gets the connection directly, bypassing the idle list; cancelling its timer wakes it.
  if (!waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->connection = std::move(connection);
    waiter->timer.cancel();
    return;
  }
  makeIdle(std::move(connection));
}

void PgPool::destroy(std::shared_ptr<PgConnection> connection) {
  if (connection) closeCounted(connection);
}

// The `isOpen` guard keeps a connection already closed, e.g. by its idle watch, from being counted
// out twice.
void PgPool::closeCounted(const std::shared_ptr<PgConnection>& connection) {
  if (!connection->isOpen()) return;  // closed before: counted out already
  connection->close();
  --count_;
  log(false, "Pyxa Node DB: соединение PostgreSQL закрыто");
  offerSlot();
}

void PgPool::offerSlot() {
  // Does nothing once ended, with no waiter, or at the cap.
  if (ended_ || waiters_.empty() || count_ >= options_.max) return;
  auto waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->slot = true;
  ++count_;
  waiter->timer.cancel();
}

void PgPool::makeIdle(std::shared_ptr<PgConnection> connection) {
  std::weak_ptr<PgPool> pool = weak_from_this();
  std::weak_ptr<PgConnection> weak = connection;
  // Weak pointers keep the idle watches from holding the pool or the connection alive. A broken
  // connection is logged as an error, an idle timeout silently; either way it leaves `idle_`
  // before being closed.
  auto drop = [pool, weak](std::optional<std::string> error) {
    auto p = pool.lock();
    auto c = weak.lock();
    if (!p || !c) return;
    p->forgetIdle(c);
    if (error) p->log(true, "Pyxa Node DB: ошибка пула PostgreSQL — " + *error);
    p->closeCounted(c);
  };
  connection->watchIdle(
      options_.idleTimeout, [drop](std::string message) { drop(std::move(message)); },
      [drop] { drop(std::nullopt); });
  idle_.push_back(std::move(connection));
}

void PgPool::forgetIdle(const std::shared_ptr<PgConnection>& connection) { std::erase(idle_, connection); }

void PgPool::end() {
  if (ended_) return;
  ended_ = true;
  // Both lists are moved out first, so the closes and wakes below work on copies. Woken waiters
  // find neither a connection nor a slot, because `offerSlot` refuses once ended, and fail with
  // `kEnded`.
  auto idle = std::move(idle_);
  idle_.clear();
  for (auto& c : idle) closeCounted(c);
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& w : waiters) w->timer.cancel();
}

}  // namespace pyxa::node::detail
