// A pool of connections on the event loop: at most `max` open (or being
// opened), idle ones closed after `idleTimeout` or when the server ends
// them, callers waiting up to the connect time-out for one. Every field is
// touched only on the event loop.
#pragma once

#include "pg/connect.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace pyxa::pg {

struct PoolOptions {
  ConnectOptions connect;  // its `timeout` is also the longest wait for a connection to come free
  std::size_t max = 10;    // largest number of open connections
  std::chrono::milliseconds idleTimeout{30'000};  // a pooled connection idle this long is closed
};

// What the pool reports: a connection opened or closed, or an idle one that
// failed (the message says why; it is closed next).
enum class PoolEvent { opened, closed, idleFailed };
using PoolLog = std::function<void(PoolEvent event, const std::string& message)>;

struct Acquired {
  std::optional<Error> error;
  Connection connection;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(boost::asio::any_io_executor executor, PoolOptions options, PoolLog log);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection, a new one, or the next one given back; fails after
  // the connect time-out or when the pool has ended.
  boost::asio::awaitable<Acquired> acquire();
  // Back into the pool, or closed when it cannot be reused (broken, inside a
  // transaction) or the pool has ended.
  void giveBack(Connection connection);
  // Closed instead of pooled.
  void destroy(Connection connection);
  // Closes the idle connections and fails the waiting callers; connections in
  // use close when given back.
  void end();

  // Runs one statement on a pooled connection (as Connection::run) and gives
  // the connection back. The caller keeps `sql`, `params` and `sink` alive.
  boost::asio::awaitable<Outcome> run(const std::string& sql, const Params& params, bool extended,
                                      RowSink* sink = nullptr);
  // One parameterised statement; throws its Error.
  boost::asio::awaitable<Result> query(const std::string& sql, const Params& params);

  std::size_t open() const { return count_; }
  std::size_t idle() const { return idle_.size(); }

 private:
  struct Waiter;
  struct Idle {
    std::uint64_t id;
    Connection connection;
  };
  boost::asio::awaitable<Acquired> openNew(std::chrono::steady_clock::time_point deadline);
  void closeCounted(Connection& connection);
  void offerSlot();
  void makeIdle(Connection connection);
  void dropIdle(std::uint64_t id, std::optional<std::string> error);
  void report(PoolEvent event, const std::string& message) const;

  boost::asio::any_io_executor executor_;
  PoolOptions options_;
  PoolLog log_;
  std::vector<Idle> idle_;                       // most recently used last
  std::deque<std::shared_ptr<Waiter>> waiters_;  // callers waiting, oldest first
  std::size_t count_ = 0;                        // connections open or being opened
  std::uint64_t nextIdleId_ = 0;
  bool ended_ = false;
};

}  // namespace pyxa::pg
