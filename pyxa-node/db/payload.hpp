// The payload of a database reply, {"rows":[...],"rowCount":...,"fields":[...]},
// written straight from libpq's results: from a whole result, or from the
// rows of a statement as they arrive.
#pragma once

#include "pg/connection.hpp"
#include "pg/values.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pg_result;

namespace pyxa::node::detail {

// The whole payload of `result` (null for no result: no rows, null count, no
// fields) appended to `out`. Stops early and returns false once the payload
// grows beyond `limit` bytes.
bool writeResultPayload(const pg_result* result, std::string& out, std::size_t limit = SIZE_MAX);

// Buffers of payload pieces given back once their chunk went out, kept for
// the next payloads: writing into memory already in use spares the page
// faults of fresh buffers, which cost about as much as converting the rows.
// Holds at most `kept` buffers, each of `bytes` to twice that, and lets go of
// them all once none was taken or given back for `quiet`: replies that follow
// each other reuse them, a quiet agent holds no more than before its first.
// One event loop only; made by make_shared (its timer holds a weak reference).
class SparePieces : public std::enable_shared_from_this<SparePieces> {
 public:
  SparePieces(boost::asio::any_io_executor executor, std::size_t kept, std::size_t bytes,
              std::chrono::steady_clock::duration quiet);
  // An empty buffer, with the capacity of a kept one when there is one.
  std::string take();
  void giveBack(std::string piece);
  std::size_t held() const { return spare_.size(); }
  // Lets go of every buffer and keeps none from now on; the timer no longer
  // holds its loop's work.
  void close();

 private:
  void used();
  void awaitQuiet();

  std::size_t kept_;
  std::size_t bytes_;
  std::chrono::steady_clock::duration quiet_;
  std::vector<std::string> spare_;
  boost::asio::steady_timer timer_;
  bool waiting_ = false;  // the timer runs
  std::chrono::steady_clock::time_point lastUse_;
};

// Builds the payload while a statement's rows arrive (as the sink of
// pg::Connection::run), converting each row once, and keeps it as
// consecutive pieces of `pieceBytes` (the last one shorter), ready to go out
// one piece per frame. Of a text of several statements it keeps the last
// one's rows. Once the payload passes `limit` bytes it keeps nothing more
// and only remembers that it did. Its buffers come from `spare` (which must
// outlive it) and go back there when it no longer needs them.
class PayloadBuilder final : public pg::RowSink {
 public:
  PayloadBuilder(std::size_t pieceBytes, std::size_t limit, SparePieces& spare);
  ~PayloadBuilder() override;
  PayloadBuilder(const PayloadBuilder&) = delete;
  PayloadBuilder& operator=(const PayloadBuilder&) = delete;

  void rows(const pg_result* result) override;
  void statementEnd() override;
  // Adds the tail from the last statement's `result` (its command tag and
  // fields; null for none). Call once, after the statement completed.
  void finish(const pg_result* result);

  // The payload's length so far; once past the limit, only known to be larger.
  std::size_t size() const { return done_ + current_.size(); }
  bool overLimit() const { return overLimit_; }
  // The pieces, taken out of the builder.
  std::vector<std::string> takePieces();

 private:
  // Back to an empty payload, the buffers given back.
  void restart();
  void giveBackAll();
  // False, keeping nothing from now on, once the payload is past the limit.
  bool fits();
  // Moves every full piece out of `current_`.
  void cut();

  std::size_t pieceBytes_;
  std::size_t limit_;
  SparePieces& spare_;
  std::optional<pg::RowWriter> writer_;  // made from the statement's first rows
  std::vector<std::string> pieces_;      // full pieces
  std::string current_;                  // the piece being written
  std::size_t done_ = 0;                 // bytes in `pieces_`
  std::size_t rowsWritten_ = 0;
  bool ended_ = false;  // the statement of the rows held has completed
  bool overLimit_ = false;
};

}  // namespace pyxa::node::detail
