/*
 * Sets up the shared test database once, and supplies its connection settings and a log collector.
 */
#include "tests/pyxa-node/support/db_cluster.hpp"

#include "tests/support/test_env.hpp"

namespace pyxa::test {

// A function-local static, built on the first call and shared by every test in the program.
DbCluster& DbCluster::shared() {
  static DbCluster instance;
  return instance;
}

DbCluster::DbCluster() {
  // Roles are created first on the postgres database, then the test database with its schema, and
  // the grants run last, once the schema is loaded.
  cluster_.psqlFile("postgres", fixture("roles.sql"));
  cluster_.createDatabase(kTestDatabase, fixture("schema.sql"));
  cluster_.psqlFile(kTestDatabase, fixture("grants.sql"));
}

boost::json::object DbCluster::appDatabase(int poolMax) const {
  return {{"host", cluster_.host()}, {"port", cluster_.port()}, {"name", kTestDatabase},
          {"user", "pyxa_app"},      {"password", "pyxa_app_pw"}, {"poolMax", poolMax}};
}

boost::json::object DbCluster::migrationDatabase(const std::string& role) const {
  return {{"host", cluster_.host()},   {"port", cluster_.port()},          {"name", kTestDatabase},
          {"user", "pyxa_migrator"}, {"password", "pyxa_migrator_pw"}, {"role", role}};
}

node::DbLog LogLines::sink() {
  // The sink captures this, so the LogLines object must outlive every use of the sink.
  return [this](bool isError, const std::string& line) { lines_.push_back({isError, line}); };
}

int LogLines::count(std::string_view text) const {
  int n = 0;
  // Counts exact matches at every level, errors included.
  for (const auto& l : lines_) n += l.text == text;
  return n;
}

int LogLines::countErrors(std::string_view prefix) const {
  int n = 0;
  for (const auto& l : lines_) n += l.isError && l.text.starts_with(prefix);
  return n;
}

std::string LogLines::dump() const {
  std::string out;
  for (const auto& l : lines_) out += (l.isError ? "[E] " : "") + l.text + "\n";
  return out;
}

}  // namespace pyxa::test
