// One libpq connection driven without blocking: opening with PQconnectStart/
// PQconnectPoll and statements with PQsend*, both waiting for the socket's
// readiness on the event loop. Owned through shared_ptr so that a running
// operation keeps it alive; only the event loop touches it.
#pragma once

#include "pyxa-node/local_db.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;

namespace pyxa::node::detail {

// The outcome of one statement text: an error, or the result of its last
// statement (null for none).
struct ExecOutcome {
  std::optional<DbError> error;
  std::shared_ptr<pg_result> result;
};

class PgConnection : public std::enable_shared_from_this<PgConnection> {
 public:
  explicit PgConnection(boost::asio::any_io_executor executor);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Opens the connection (no TLS, client encoding UTF8), giving up after
  // `options.connectionTimeout`. A host name is resolved on the loop first.
  boost::asio::awaitable<std::optional<DbError>> open(const PoolOptions& options);

  // Runs `sql`: with `extended` false and no parameters in the simple query
  // protocol (several statements allowed), otherwise as one parameterised
  // statement with text parameters whose types the server infers.
  boost::asio::awaitable<ExecOutcome> exec(const std::string& sql, const std::vector<std::optional<std::string>>& params,
                                           bool extended);

  // Open, not broken, and not inside a transaction block: fit to be pooled.
  bool reusable() const;
  bool isOpen() const { return conn_ != nullptr; }

  // Closes at once (sends the terminate message without waiting); running
  // operations end with an error. Idempotent.
  void close();

  // While idle in a pool: `onBroken(message)` runs once when the server ends
  // the connection or it fails; `onIdle()` after `idleFor` without use.
  // `stopIdle` ends both watches (their late completions are ignored).
  void watchIdle(std::chrono::milliseconds idleFor, std::function<void(std::string)> onBroken,
                 std::function<void()> onIdle);
  void stopIdle();

 private:
  void armReadWatch();
  // Whether the socket is ready now. Asio watches descriptors edge-triggered,
  // and libpq reads only part of what may be waiting (or an edge may have
  // passed while no wait was pending): a wait is started only on a socket
  // that is not ready, so that the next arrival wakes it.
  bool readyNow(boost::asio::posix::stream_descriptor::wait_type type) const;
  // Follows libpq's socket: releases a descriptor libpq has closed, wraps a new one.
  void syncSocket();
  std::string lastError() const;
  static void onNotice(void* self, const pg_result* result);

  boost::asio::posix::stream_descriptor socket_;  // wraps libpq's socket; released before PQfinish
  boost::asio::steady_timer timer_;               // open deadline, then idle time-out
  pg_conn* conn_ = nullptr;
  std::string fatal_;      // last FATAL message the server sent outside a statement
  unsigned idleEpoch_ = 0; // bumped by stopIdle so that stale idle completions do nothing
  bool timedOut_ = false;
  std::function<void(std::string)> onBroken_;
  std::function<void()> onIdle_;
};

// The agent's error for a failed connection attempt: the server's own message
// when it refused the login, otherwise libpq's; the code where known.
DbError connectError(const std::string& libpqMessage);

}  // namespace pyxa::node::detail
