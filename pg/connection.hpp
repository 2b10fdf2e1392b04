// One PostgreSQL connection, move-only, owning libpq's PGconn: opened either
// blocking (the role tools) or without blocking on the event loop (`connect`,
// connect.hpp), after which statements run as PQsend* with the loop waiting
// for the socket's readiness. Destroying or closing it ends the connection;
// an operation still running then ends with an error.
#pragma once

#include "pg/error.hpp"
#include "pg/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pyxa::pg {

// Where and as whom to connect.
struct ConnectOptions {
  std::string host;           // a name, an address or a socket folder; empty: localhost
  std::string port = "5432";  // text handed to libpq, which checks the number
  std::string database;
  std::string user;
  std::string password;
  std::chrono::milliseconds timeout{10'000};  // longest time to open the connection
  // Further libpq keywords and values (sslmode, application_name, options, ...).
  std::vector<std::pair<std::string, std::string>> parameters{};
};

// Takes the rows of a statement as they arrive, instead of the result holding
// them: `run` hands them over in libpq's single-row mode, so that they can be
// used while the server is still sending the rest.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Every row of `result` (one, in single-row mode) belongs to the statement
  // under way; the result is freed after the call.
  virtual void rows(const pg_result* result) = 0;
  // The statement under way is complete; rows that follow belong to the next
  // statement of the text.
  virtual void statementEnd() = 0;
};

// The outcome of a statement on the event loop: an error, or the result of
// its last statement (empty for none).
struct Outcome {
  std::optional<Error> error;
  Result result;
  explicit operator bool() const { return !error; }
};

class Connection {
 public:
  Connection() = default;  // no connection
  ~Connection();
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects blocking, with client encoding UTF8, giving up after
  // `options.timeout` (in whole seconds, rounded up). Throws Error with
  // libpq's whole message.
  static Connection open(const ConnectOptions& options);

  // Blocking: runs `sql` (with `params` as $1, $2, ...; without them in the
  // simple protocol). Throws Error with the server's primary message.
  Result exec(const std::string& sql, const std::vector<std::string>& params = {});
  // The SCRAM-SHA-256 verifier of `password` for `role`, made here in the
  // client so that the clear password never travels to the server.
  std::string encryptPassword(const std::string& password, const std::string& role);

  // On the loop: runs `sql`, with `extended` false and no parameters in the
  // simple query protocol (several statements allowed), otherwise as one
  // parameterised statement with text parameters whose types the server
  // infers. The caller keeps `sql` and `params` alive until it completes.
  // With `sink`, the rows go to it as they arrive, and the outcome's result
  // keeps only the last statement's fields and command tag; after an error
  // the sink hears nothing more. The caller keeps `sink` alive as well.
  boost::asio::awaitable<Outcome> run(const std::string& sql, const Params& params, bool extended,
                                      RowSink* sink = nullptr);

  bool isOpen() const;
  // Open, not broken, not inside a transaction block, and not told by the
  // server that it ends: fit to be pooled.
  bool reusable() const;
  // Closes at once (sends the terminate message without waiting). Idempotent.
  void close();

  // While idle in a pool (on the loop): `onBroken(message)` runs once when
  // the server ends the connection or it fails; `onIdle()` after `idleFor`
  // without use. `stopIdle` ends both watches (late completions do nothing).
  void watchIdle(std::chrono::milliseconds idleFor, std::function<void(std::string)> onBroken,
                 std::function<void()> onIdle);
  void stopIdle();

  // What `open` and `connect` build (pg/detail/connection_state.hpp).
  struct State;
  explicit Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;  // shared with running operations, which outlive a move
};

}  // namespace pyxa::pg
