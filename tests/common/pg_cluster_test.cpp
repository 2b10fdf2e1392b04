// The throwaway cluster the database tests rely on: starts, loads the
// stand-in schema, survives a restart and refuses password-less logins.
#include "tests/support/pg_cluster.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>

using pyxa::test::PgCluster;

TEST(PgCluster, LoadsSchemaAndRestarts) {
  PgCluster cluster;
  cluster.createDatabase("pyxa_test", pyxa::test::fixture("schema.sql"));
  // psql returns the query's output text, here one value and a newline, which shows the schema
  // loaded from the fixture is in place.
  EXPECT_EQ(cluster.psql("pyxa_test", "SELECT schema_version FROM installation WHERE id = 1"), "42\n");
  cluster.restart();
  // After restart the server answers again and the loaded table is still there.
  EXPECT_EQ(cluster.psql("pyxa_test", "SELECT count(*) FROM shift_queue"), "0\n");
  cluster.psql("pyxa_test", "CREATE ROLE someone LOGIN PASSWORD 'pw'");
  int status = 0;
  pyxa::test::runCommand("PGPASSWORD=wrong psql -X -h 127.0.0.1 -p " + std::to_string(cluster.port()) +
                             " -U someone -d pyxa_test -c 'SELECT 1'",
                         status);
  // A wrong password fails the login while the right one succeeds, so the cluster demands the
  // password over TCP.
  EXPECT_NE(status, 0);
  pyxa::test::runCommand("PGPASSWORD=pw psql -X -h 127.0.0.1 -p " + std::to_string(cluster.port()) +
                             " -U someone -d pyxa_test -c 'SELECT 1'",
                         status);
  EXPECT_EQ(status, 0);
}
