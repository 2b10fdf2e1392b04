// The database side of the node agent's tests: one throwaway cluster per test
// program with the stand-in schema, the three roles and their ownership and
// privileges, and a log sink that keeps the lines it gets.
#pragma once

#include "pyxa-node/db/local_db.hpp"
#include "tests/support/pg_cluster.hpp"

#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace pyxa::test {

inline constexpr const char* kTestDatabase = "pyxa_test";

class DbCluster {
 public:
  // Started on first use, removed when the program ends.
  static DbCluster& shared();

  PgCluster& cluster() { return cluster_; }
  // The settings record `database` for the working login pyxa_app.
  boost::json::object appDatabase(int poolMax = 10) const;
  // The settings record `migrationDatabase` for the migration login.
  boost::json::object migrationDatabase(const std::string& role = "pyxa_schema_owner") const;
  // Runs SQL on the test database as the superuser; psql's unaligned output.
  std::string psql(const std::string& sql) const { return cluster_.psql(kTestDatabase, sql); }

 private:
  DbCluster();
  PgCluster cluster_;
};

// Collects what the database code logs.
class LogLines {
 public:
  struct Line {
    bool isError;
    std::string text;
  };
  node::DbLog sink();
  const std::vector<Line>& lines() const { return lines_; }
  // How many lines (of the level, when given) equal `text`.
  int count(std::string_view text) const;
  int countErrors(std::string_view prefix) const;
  // Every line, one per row, errors marked "[E] ".
  std::string dump() const;
  void clear() { lines_.clear(); }

 private:
  std::vector<Line> lines_;
};

}  // namespace pyxa::test
