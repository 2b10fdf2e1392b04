#include "pyxa-node/db/payload.hpp"

#include "common/json_text.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <string_view>

namespace pyxa::node::detail {
namespace {
constexpr std::string_view kPayloadOpening = "{\"rows\":[";
}  // namespace

PayloadWriter::PayloadWriter(const pg_result* result) : result_(result), rows_(result) {}

void PayloadWriter::writeTail(std::string& out) const {
  // libpq's getters take non-const.
  auto* result = const_cast<pg_result*>(result_);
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

bool PayloadWriter::writeSome(std::string& out, std::size_t atLeast) {
  if (!started_) {
    started_ = true;
    out += kPayloadOpening;
  }
  while (row_ < rows_.rows() && out.size() < atLeast) {
    if (row_) out += ',';
    rows_.write(out, row_++);
  }
  if (row_ < rows_.rows() || finished_) return row_ < rows_.rows();
  if (out.size() >= atLeast && atLeast != 0) return true;  // the tail goes into the next call
  finished_ = true;
  writeTail(out);
  return false;
}

std::size_t PayloadWriter::measure(std::size_t limit) const {
  // Adds up the lengths of the rows without writing them; a copy, so that
  // the time cache of this writer stays as it is.
  pg::RowWriter counter = rows_;
  std::string scratch;
  std::size_t total = started_ ? 0 : kPayloadOpening.size();
  for (int r = row_; r < rows_.rows(); ++r) {
    total += (r ? 1 : 0) + counter.length(r, scratch);
    if (total > limit) return total;
  }
  if (!finished_) {
    scratch.clear();
    writeTail(scratch);
    total += scratch.size();
  }
  return total;
}

bool writeResultPayload(const pg_result* result, std::string& out, std::size_t limit) {
  PayloadWriter writer(result);
  const std::size_t estimate = writer.estimate();
  out.reserve(out.size() + std::min(estimate, limit == SIZE_MAX ? estimate : limit + 1024));
  // Row by row, so that an oversized payload stops just past the limit.
  const std::size_t base = out.size();
  while (writer.writeSome(out, out.size() + 1)) {
    if (out.size() - base > limit) return false;
  }
  return out.size() - base <= limit;
}

}  // namespace pyxa::node::detail
