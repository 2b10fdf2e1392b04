// One statement's result in PostgreSQL's text format. Owns libpq's result;
// copies share it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_result;

namespace pyxa::pg {

// Statement parameters as texts; nullopt is SQL NULL.
using Params = std::vector<std::optional<std::string>>;

class Result {
 public:
  Result() = default;
  // Takes over `result` (null for none).
  explicit Result(pg_result* result);

  const pg_result* native() const { return result_.get(); }
  explicit operator bool() const { return result_ != nullptr; }

  int rows() const;     // 0 for none
  int columns() const;  // 0 for none
  std::string_view name(int column) const;
  unsigned type(int column) const;  // the column's type OID
  bool isNull(int row, int column) const;
  std::string_view value(int row, int column) const;
  std::string_view commandTag() const;  // "" for none

 private:
  std::shared_ptr<pg_result> result_;
};

}  // namespace pyxa::pg
