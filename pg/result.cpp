/*
 * Owns a PGresult through a shared_ptr whose deleter is PQclear, so copies share one result, freed
 * with the last copy. rows, columns and commandTag give 0 or "" for an empty Result; the cell
 * accessors call libpq directly and expect a result and indices in range.
 */
#include "pg/result.hpp"

#include <libpq-fe.h>

namespace pyxa::pg {

Result::Result(pg_result* result) {
  // Null leaves result_ empty, so PQclear is never given null.
  if (result) result_.reset(result, PQclear);
}

int Result::rows() const { return result_ ? PQntuples(result_.get()) : 0; }
int Result::columns() const { return result_ ? PQnfields(result_.get()) : 0; }
std::string_view Result::name(int column) const { return PQfname(result_.get(), column); }
unsigned Result::type(int column) const { return PQftype(result_.get(), column); }
bool Result::isNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
std::string_view Result::value(int row, int column) const {
  // The length comes from PQgetlength rather than a NUL search.
  return {PQgetvalue(result_.get(), row, column), static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}
std::string_view Result::commandTag() const { return result_ ? PQcmdStatus(result_.get()) : ""; }

}  // namespace pyxa::pg
