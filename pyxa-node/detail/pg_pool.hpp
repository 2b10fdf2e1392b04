// A pool of PgConnections: at most `max` open (or being opened), idle ones
// closed after `idleTimeout`, callers wait up to `connectionTimeout` for one.
// Every field is touched only on the event loop.
#pragma once

#include "pyxa-node/detail/pg_connection.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <vector>

namespace pyxa::node::detail {

struct Acquired {
  std::optional<DbError> error;
  std::shared_ptr<PgConnection> connection;
};

class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  PgPool(boost::asio::any_io_executor executor, PoolOptions options, DbLog log);
  ~PgPool();

  // An idle connection, a new one, or the next one given back; fails after
  // `connectionTimeout` or when the pool has ended.
  boost::asio::awaitable<Acquired> acquire();
  // Back into the pool, or closed when it cannot be reused (broken, inside a
  // transaction) or the pool has ended.
  void giveBack(std::shared_ptr<PgConnection> connection);
  // Closed instead of pooled.
  void destroy(std::shared_ptr<PgConnection> connection);
  // Closes the idle connections and fails the waiting callers; connections in
  // use close when given back.
  void end();

  std::size_t open() const { return count_; }
  std::size_t idle() const { return idle_.size(); }

 private:
  struct Waiter;
  boost::asio::awaitable<Acquired> openNew(std::chrono::steady_clock::time_point deadline);
  void closeCounted(const std::shared_ptr<PgConnection>& connection);
  void offerSlot();
  void makeIdle(std::shared_ptr<PgConnection> connection);
  void forgetIdle(const std::shared_ptr<PgConnection>& connection);
  void log(bool isError, const std::string& line) const;

  boost::asio::any_io_executor executor_;
  PoolOptions options_;
  DbLog log_;
  std::vector<std::shared_ptr<PgConnection>> idle_;  // most recently used last
  std::deque<std::shared_ptr<Waiter>> waiters_;      // callers waiting, oldest first
  std::size_t count_ = 0;                            // connections open or being opened
  bool ended_ = false;
};

}  // namespace pyxa::node::detail
