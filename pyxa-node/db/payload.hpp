// The payload of a database reply, {"rows":[...],"rowCount":...,"fields":[...]},
// written a piece at a time straight from libpq's result.
#pragma once

#include "pg/values.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

struct pg_result;

namespace pyxa::node::detail {

// Writes the payload of `result` (null for no result: no rows, null count,
// no fields) a piece at a time, so that a large payload can be measured and
// then sent without ever being held whole. `result` must outlive the
// writer; a copy goes on from where the original stood.
class PayloadWriter {
 public:
  explicit PayloadWriter(const pg_result* result);
  // Appends whole rows (the opening and the tail with them) until `out` holds
  // at least `atLeast` bytes or the payload is complete; true while more is to come.
  bool writeSome(std::string& out, std::size_t atLeast);
  // The byte length of the rest of the payload, counted without keeping it;
  // stops counting once it passes `limit`.
  std::size_t measure(std::size_t limit = SIZE_MAX) const;
  // Roughly the whole payload's length, for reserving.
  std::size_t estimate() const { return 64 + rows_.estimate(); }

 private:
  void writeTail(std::string& out) const;

  const pg_result* result_;
  pg::RowWriter rows_;
  int row_ = 0;  // next row to write
  bool started_ = false;
  bool finished_ = false;
};

// The whole payload appended to `out`. Stops early and returns false once the
// payload grows beyond `limit` bytes.
bool writeResultPayload(const pg_result* result, std::string& out, std::size_t limit = SIZE_MAX);

}  // namespace pyxa::node::detail
