// Database rows as the API's JSON: one object per row, members in the
// selected order, values converted by their column type.
#pragma once

#include "pyxa-shift/pool.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pyxa::shift {

// Appends the JSON array of every row of `result` to `out`.
void appendRowsJson(const PgResult& result, std::string& out);
// Appends one value in PostgreSQL's text form, of type `oid`, as JSON.
void appendValueJson(std::string_view text, unsigned oid, std::string& out);

// Milliseconds since the epoch of PostgreSQL's ISO text of a timestamp with
// time zone, a timestamp without one (local time of this computer) or a date
// (local midnight); nullopt for infinity and for text that does not read.
std::optional<std::int64_t> timestampMs(std::string_view text, unsigned oid);

}  // namespace pyxa::shift
