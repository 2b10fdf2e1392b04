/*
 * Writes the JSON payload of a database reply from libpq results, either all at once or while rows
 * arrive. `writeResultPayload` appends one whole payload to a caller's string. `PayloadBuilder`
 * acts as a row sink: `rows` converts each row into `current_` and cuts off full pieces,
 * `statementEnd` marks a statement as complete so that a later statement starts over, `finish`
 * adds the tail, and `takePieces` hands the pieces out. Its buffers come from `SparePieces`, a
 * bounded store of string buffers that one steady timer empties after a quiet period.
 */
#include "pyxa-node/db/payload.hpp"

#include "common/json_text.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <string_view>

namespace pyxa::node::detail {
namespace {

constexpr std::string_view kPayloadOpening = "{\"rows\":[";
// Room beyond a piece for the row that crosses its end.
constexpr std::size_t kRowRoom = 4096;

// Closes the rows array. `rowCount` comes from the command tag, or is null when there is no result
// or no count, and each column name is written as an escaped JSON string.
void writeTail(const pg_result* constResult, std::string& out) {
  auto* result = const_cast<pg_result*>(constResult);  // libpq's getters take non-const
  out += "],\"rowCount\":";
  std::optional<std::int64_t> count;
  if (result) count = pg::commandRowCount(PQcmdStatus(result));
  out += count ? std::to_string(*count) : std::string("null");
  out += ",\"fields\":[";
  const int columns = result ? PQnfields(result) : 0;
  for (int c = 0; c < columns; ++c) {
    if (c) out += ',';
    out += "{\"name\":";
    json_text::appendJsonString(out, PQfname(result, c));
    out += '}';
  }
  out += "]}";
}

}  // namespace

bool writeResultPayload(const pg_result* result, std::string& out, std::size_t limit) {
  pg::RowWriter writer(result);
  const std::size_t estimate = 64 + writer.estimate(result);
  // With a limit, the reservation is capped at limit plus 1024, so an oversized result does not
  // reserve its full estimated size.
  out.reserve(out.size() + std::min(estimate, limit == SIZE_MAX ? estimate : limit + 1024));
  // Row by row, so that an oversized payload stops just past the limit.
  const std::size_t base = out.size();
  out += kPayloadOpening;
  const int rows = result ? PQntuples(const_cast<pg_result*>(result)) : 0;
  for (int r = 0; r < rows; ++r) {
    if (r) out += ',';
    writer.write(out, result, r);
    if (out.size() - base > limit) return false;
  }
  writeTail(result, out);
  // The tail alone can still push a payload that fitted past the limit.
  return out.size() - base <= limit;
}

SparePieces::SparePieces(boost::asio::any_io_executor executor, std::size_t kept, std::size_t bytes,
                         std::chrono::steady_clock::duration quiet)
    : kept_(kept), bytes_(bytes), quiet_(quiet), timer_(std::move(executor)) {}

std::string SparePieces::take() {
  if (spare_.empty()) return {};
  used();
  std::string piece = std::move(spare_.back());
  spare_.pop_back();
  return piece;
}

void SparePieces::giveBack(std::string piece) {
  // A buffer that a very long value made larger is let go of.
  if (spare_.size() >= kept_ || piece.capacity() < bytes_ || piece.capacity() > 2 * bytes_) return;
  piece.clear();
  spare_.push_back(std::move(piece));
  used();
}

void SparePieces::close() {
  // With `kept_` at 0, every later `giveBack` drops its buffer. Cancelling makes the pending wait
  // finish with an error, which its handler ignores.
  kept_ = 0;
  std::vector<std::string>().swap(spare_);
  timer_.cancel();
}

void SparePieces::used() {
  lastUse_ = std::chrono::steady_clock::now();
  // Keeps at most one wait pending; a running wait picks up the new `lastUse_` when it fires.
  if (!waiting_) awaitQuiet();
}

// One timer for many uses: when it ends early it waits again for the rest.
void SparePieces::awaitQuiet() {
  waiting_ = true;
  timer_.expires_at(lastUse_ + quiet_);
  // A weak reference, so that a pending wait does not keep the store alive.
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self || ec) return;
    self->waiting_ = false;
    // Used again since arming: for example, armed at t=0 and used at t=3, it waits again until 3
    // plus `quiet`.
    if (std::chrono::steady_clock::now() - self->lastUse_ < self->quiet_) {
      self->awaitQuiet();
    } else {
      std::vector<std::string>().swap(self->spare_);
    }
  });
}

PayloadBuilder::PayloadBuilder(std::size_t pieceBytes, std::size_t limit, SparePieces& spare)
    : pieceBytes_(pieceBytes), limit_(limit), spare_(spare) {
  restart();
}

PayloadBuilder::~PayloadBuilder() { giveBackAll(); }

void PayloadBuilder::giveBackAll() {
  for (auto& piece : pieces_) spare_.giveBack(std::move(piece));
  pieces_.clear();
  spare_.giveBack(std::move(current_));
  current_ = {};
}

void PayloadBuilder::restart() {
  // Dropped so that the next statement builds its own RowWriter from its first rows.
  writer_.reset();
  giveBackAll();
  current_ = spare_.take();
  current_ += kPayloadOpening;
  done_ = 0;
  rowsWritten_ = 0;
  ended_ = false;
  overLimit_ = false;
}

void PayloadBuilder::rows(const pg_result* result) {
  if (ended_) restart();  // the first rows of a later statement
  if (overLimit_) return;
  if (!writer_) writer_.emplace(result);
  const int count = PQntuples(const_cast<pg_result*>(result));
  for (int r = 0; r < count; ++r) {
    // A comma goes before every row but the first.
    if (rowsWritten_++) current_ += ',';
    writer_->write(current_, result, r);
    // Once `fits` fails, `overLimit_` makes every later `rows` and `finish` return at once.
    if (!fits()) return;
    cut();
  }
}

void PayloadBuilder::statementEnd() {
  if (ended_) restart();  // a later statement without rows
  ended_ = true;
}

void PayloadBuilder::finish(const pg_result* result) {
  if (overLimit_) return;
  writeTail(result, current_);
  // A tail that crosses the limit makes `fits` give every buffer back.
  if (fits()) cut();
}

bool PayloadBuilder::fits() {
  if (size() <= limit_) return true;
  overLimit_ = true;
  giveBackAll();
  return false;
}

void PayloadBuilder::cut() {
  while (current_.size() >= pieceBytes_) {
    // What passed the piece's end (mostly less than a row) starts the next one.
    std::string next = spare_.take();
    // With 524,288-byte pieces and 530,000 bytes held, the 5,712-byte overflow moves into a buffer
    // reserved for at least 528,384 bytes.
    next.reserve(std::max(pieceBytes_ + kRowRoom, current_.size() - pieceBytes_));
    next.append(current_, pieceBytes_);
    current_.resize(pieceBytes_);
    done_ += pieceBytes_;
    pieces_.push_back(std::move(current_));
    current_ = std::move(next);
  }
}

std::vector<std::string> PayloadBuilder::takePieces() {
  // The last, shorter piece. After the limit was passed, `current_` is empty and no pieces are
  // returned.
  if (!current_.empty()) {
    done_ += current_.size();
    pieces_.push_back(std::move(current_));
    current_ = {};
  }
  std::vector<std::string> pieces = std::move(pieces_);
  pieces_.clear();
  return pieces;
}

}  // namespace pyxa::node::detail
