// The service's one PostgreSQL pool: libpq driven without blocking, on the
// event loop's readiness of each connection's socket.
#pragma once

#include "pyxa-shift/config.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pg_result;

namespace pyxa::shift {

// A failed database step: the server's primary message (or libpq's) and the
// SQLSTATE when the server gave one.
class DbError : public std::runtime_error {
 public:
  explicit DbError(const std::string& message, std::string sqlstate = {})
      : std::runtime_error(message), sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const { return sqlstate_; }
  // The message as it may go to a log: for data errors (class 22), whose
  // messages quote the offending input, the quoted parts are left out.
  std::string logText() const;

 private:
  std::string sqlstate_;
};

// One statement's rows, text format; owns its PGresult.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* r);
  pg_result* get() const { return result_.get(); }
  int rows() const;
  int columns() const;
  std::string_view name(int column) const;
  unsigned type(int column) const;  // the column's type OID
  bool isNull(int row, int column) const;
  std::string_view value(int row, int column) const;

 private:
  struct Clear {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Clear> result_;
};

using PgParams = std::vector<std::optional<std::string>>;
using LogFn = std::function<void(const std::string&)>;

class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  static std::shared_ptr<PgPool> create(boost::asio::any_io_executor executor, PoolOptions options, LogFn logError);
  ~PgPool();

  // Runs one statement with text parameters on a pooled connection. Throws
  // DbError when no connection comes within the connect timeout or the
  // statement fails.
  // Coroutine arguments are references: the caller keeps them alive.
  boost::asio::awaitable<PgResult> query(const std::string& sql, const PgParams& params);

  // Closes the idle connections and fails every waiter; connections in use
  // are closed when they come back. Queries after this fail.
  void end();

  int openCount() const { return open_; }
  int idleCount() const { return static_cast<int>(idle_.size()); }

 private:
  struct Conn;
  struct Waiter;
  class Lease;
  using Clock = std::chrono::steady_clock;

  PgPool(boost::asio::any_io_executor executor, PoolOptions options, LogFn logError);
  boost::asio::awaitable<std::shared_ptr<Conn>> acquire();
  boost::asio::awaitable<std::shared_ptr<Conn>> connect(Clock::time_point deadline);
  boost::asio::awaitable<PgResult> run(Conn& conn, const std::string& sql, const PgParams& params);
  void release(std::shared_ptr<Conn> conn);
  void enterIdle(const std::shared_ptr<Conn>& conn);
  void leaveIdle(Conn& conn);
  void dropIdle(const std::shared_ptr<Conn>& conn);
  void grantSlot();

  // Every field below is touched only on the event loop.
  boost::asio::any_io_executor executor_;
  PoolOptions options_;
  LogFn logError_;
  std::vector<std::shared_ptr<Conn>> idle_;  // most recently used last
  std::deque<std::shared_ptr<Waiter>> waiters_;
  int open_ = 0;  // connections open or being opened, idle or leased
  bool ended_ = false;
};

}  // namespace pyxa::shift
