// Local database access for Pyxa Server's database frames: a PostgreSQL
// connection pool on libpq driven by socket readiness on the agent's event
// loop, pinned connections for transactions, the conversion of result values
// to JSON and the replies to `db_query`, `db_connect` and `db_release`.
//
// Everything here runs on the one event loop; nothing is thread-safe.
#pragma once

#include "pg/pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// libpq's result type, kept out of this header.
struct pg_result;

namespace pyxa::node {

namespace detail {
class SparePieces;
}

// Size above which a database result goes out as start, chunks and end.
inline constexpr std::size_t DB_RESULT_CHUNK_BYTES = 524'288;
// Default and lowest limit of one encoded database reply.
inline constexpr std::size_t DB_RESPONSE_DEFAULT_LIMIT = 33'554'432;
inline constexpr std::size_t DB_RESPONSE_MIN_LIMIT = 1'048'576;

// Where the database code writes its lines: `isError` picks the level, `line`
// is the whole message ("Pyxa Node DB: ..."). An empty function logs nothing.
using DbLog = std::function<void(bool isError, const std::string& line)>;

// Pool settings from a database settings record (`host`, `port`, `name`,
// `user`, `password`, `poolMax`): idle 30,000 ms, wait 10,000 ms, no TLS. A
// missing or non-positive `poolMax` gives 10, a missing port 5432.
pg::PoolOptions poolOptions(const boost::json::object& dbConfig);

// A failure: PostgreSQL's own message and SQLSTATE for errors of the server,
// or one of the agent's codes (UNKNOWN_CONNECTION, ECONNREFUSED, ETIMEDOUT,
// ...); {"message": ..., "code": ...} with `code` left out when empty.
boost::json::object toJson(const pg::Error& error);

// The normalised result of one statement (for a text of several statements,
// of the last one). Holds libpq's result; copies share it.
class QueryResult {
 public:
  QueryResult() = default;
  explicit QueryResult(pg::Result result) : result_(std::move(result)) {}

  // Rows as JSON objects, one member per column name in column order (of two
  // columns with the same name the later value wins), values converted.
  boost::json::array rows() const;
  // Rows returned or changed per the command tag, or null when it has none.
  boost::json::value rowCount() const;
  // [{"name": ...}, ...], one per result column.
  boost::json::array fields() const;
  // Number of rows held (0 for commands).
  std::size_t size() const;

  // Appends the payload {"rows":[...],"rowCount":...,"fields":[...]} as JSON
  // text, converting values straight from libpq's buffers. Stops early and
  // gives false once `out` exceeds `limit` bytes.
  bool writePayload(std::string& out, std::size_t limit = SIZE_MAX) const;
  // libpq's result (null for none).
  const pg_result* native() const { return result_.native(); }

 private:
  pg::Result result_;
};

// The outcome of `query`/`queryOn`: either `error` or `result`.
struct QueryOutcome {
  std::optional<pg::Error> error;
  QueryResult result;
  explicit operator bool() const { return !error; }
};

// The outcome of `connect`: either `error` or the new `connectionId`.
struct ConnectOutcome {
  std::optional<pg::Error> error;
  std::string connectionId;  // 16 lower-case hexadecimal digits
  explicit operator bool() const { return !error; }
};

// The reply frames to one database frame, handed out one at a time. A
// chunked result's payload is held as the pieces that the chunks carry; each
// is encoded only when its chunk is asked for, and let go of then.
class DbReply {
 public:
  // No frame at all (a frame type that is not a database request).
  DbReply() = default;
  // A reply of one frame (its JSON text).
  explicit DbReply(std::string frame);
  // A chunked reply: start, one chunk per piece of the payload (base64),
  // end. The pieces, `payloadBytes` together, are DB_RESULT_CHUNK_BYTES long
  // but the last; each goes to `spare` once its chunk is made. `requestId` is
  // the request's `request_id` as JSON text, or empty when the request had none.
  DbReply(std::string requestId, std::vector<std::string> pieces, std::size_t payloadBytes,
          std::shared_ptr<detail::SparePieces> spare);

  // The next frame's JSON text, or nullopt after the last one; with
  // `headroom`, that many bytes at its front are left free (for a WebSocket
  // header made in place, WebSocketConnection::sendPrepared).
  std::optional<std::string> next(std::size_t headroom = 0);
  // True when the reply is start, chunks and end.
  bool chunked() const { return chunked_; }
  // True once `next` has given the last frame.
  bool finished() const { return chunked_ ? stage_ >= 3 : stage_ != 0 || text_.empty(); }

 private:
  // `headroom` free bytes, then the frame's type and request id.
  std::string frameHead(std::string_view type, std::size_t headroom) const;
  bool chunked_ = false;
  int stage_ = 0;  // single: 0 pending, 1 given; chunked: 0 start, 1 chunks, 2 end, 3 done
  std::string requestId_;
  std::string text_;                 // the single frame
  std::vector<std::string> pieces_;  // the payload's pieces; those sent are emptied
  std::size_t sent_ = 0;             // pieces sent
  std::size_t payloadBytes_ = 0;
  std::shared_ptr<detail::SparePieces> spare_;
};

// The largest encoded reply from the settings record's `maxDbResponseBytes`:
// the larger of 1 MiB and the number; 32 MiB when absent, 0 or not a number.
std::size_t dbResponseLimit(const boost::json::object& settings);

// The error reply of the request's type (`db_connect_result`,
// `db_release_result` or `db_query_result`).
std::string makeErrorReply(std::string_view requestType, const boost::json::value* requestId, const pg::Error& error);

class LocalDb {
 public:
  // Creates the pool; opens no connection until first needed.
  LocalDb(boost::asio::any_io_executor executor, pg::PoolOptions options, DbLog log);
  // From the settings record `database` with `poolOptions`.
  LocalDb(boost::asio::any_io_executor executor, const boost::json::object& dbConfig, DbLog log);
  // Ends the pool (as `end`) without waiting for anything.
  ~LocalDb();
  LocalDb(const LocalDb&) = delete;
  LocalDb& operator=(const LocalDb&) = delete;

  // Runs `sql` on any pooled connection. `params` (a JSON list; null or absent
  // counts as empty) fills $1, $2, ... as texts; without parameters the text
  // runs in the simple query protocol and may hold several statements.
  boost::asio::awaitable<QueryOutcome> query(std::string sql, boost::json::value params = nullptr);
  // Runs `sql` on the pinned connection `connectionId`, after any statement
  // sent to it before; UNKNOWN_CONNECTION when it is not pinned.
  boost::asio::awaitable<QueryOutcome> queryOn(std::string connectionId, std::string sql,
                                               boost::json::value params = nullptr);
  // Takes a connection out of the pool and pins it under a new id.
  boost::asio::awaitable<ConnectOutcome> connect();
  // Gives a pinned connection back to the pool; unknown ids are ignored. A
  // connection still inside a transaction is closed instead of pooled.
  void release(const std::string& connectionId);
  // Destroys every pinned connection (any open transaction rolls back). A
  // `connect` still waiting for a connection then pins nothing: it gives its
  // connection back to the pool and fails.
  void releaseAll();
  // `releaseAll`, then closes the pool; later calls fail.
  void end();

  // Handles one `db_query`, `db_connect` or `db_release` frame and gives its
  // reply frames; `limitBytes` from `dbResponseLimit`. A query's result is
  // one `db_query_result`, start/chunks/end above DB_RESULT_CHUNK_BYTES, or
  // only the RESULT_TOO_LARGE error above the limit; its rows are converted
  // as they arrive from the database.
  boost::asio::awaitable<DbReply> handleFrame(boost::json::object frame, std::size_t limitBytes);

  // For tests and diagnostics.
  std::size_t pinnedCount() const;
  std::size_t openConnections() const;  // open or being opened
  std::size_t idleConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;  // shared with running operations
};

// Handles a database frame for a data channel that may have no local
// database (`db` null): then `db_query`/`db_connect` get the error "узел не
// настроен на доступ к локальной базе" and `db_release` its plain reply.
boost::asio::awaitable<DbReply> handleDbFrame(LocalDb* db, boost::json::object frame, std::size_t limitBytes);

}  // namespace pyxa::node
