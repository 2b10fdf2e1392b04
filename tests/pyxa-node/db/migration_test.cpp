/*
 * Exercises runMigration and checkMigration against a shared test database cluster. Each test
 * builds a migration frame with package() and wraps the cluster's migrationDatabase object in
 * settings. It then drives the coroutine to completion on the fixture's io_context and compares
 * the whole JSON reply with the expected one. Database effects are read back with psql, and the
 * captured log lines are checked for count and text. The DbCluster is one shared instance while io
 * and log are fresh per test, and each test creates its tables under names of its own.
 */
#include "pyxa-node/db/migration.hpp"

#include "common/encoding.hpp"
#include "tests/pyxa-node/support/db_cluster.hpp"
#include "tests/pyxa-node/support/net_support.hpp"
#include "tests/support/test_env.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

namespace pyxa::node {
namespace {
namespace json = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::DbCluster;

// Hashes the bytes with OpenSSL's one-shot EVP_Digest; digest is sized for any algorithm, and size
// receives the real length, 32 for SHA-256. The hex encoding of those 32 bytes is 64 characters.
std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return encoding::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// A well-formed migration frame: `file` is the migration file's text,
// `tail` the statements appended after it.
json::object package(const std::string& name, const std::string& file, const std::string& tail = "") {
  // The checksum and sourceBytes cover only file, while sql carries file + tail. A passing run
  // with a non-empty tail therefore shows that the runner hashes just the leading sourceBytes of
  // sql but executes all of it. request_id is fixed at m1, which every expected reply echoes.
  return {{"type", "migration"}, {"request_id", "m1"},       {"name", name},
          {"sql", file + tail},   {"checksum", sha256Hex(file)}, {"version", 3},
          {"sourceBytes", file.size()}};
}

// Every test gets its own io_context and log capture, but db refers to the one shared cluster, so
// tables made by one test stay visible to later ones.
class MigrationTest : public ::testing::Test {
 protected:
  DbCluster& db = DbCluster::shared();
  asio::io_context io;
  test::LogLines log;

  json::object settingsFor(json::object migrationDatabase) {
    return {{"migrationDatabase", std::move(migrationDatabase)}};
  }
  json::object run(json::object settings, json::object frame) {
    // Runs the migration on io and fails the test if it takes more than 30 seconds; the log sink
    // collects the lines the run writes.
    return test::runAwaitable(io, runMigration(std::move(settings), std::move(frame), log.sink()), 30s);
  }
  // A null code leaves the code key out, which is the shape the not-configured cases expect.
  json::object error(const char* message, const char* code) {
    json::object e{{"message", message}};
    if (code) e["code"] = code;
    return e;
  }
};

// Every check before the database: its message and code, and no connection
// attempt (the migration host is a listener that must see no one).
TEST_F(MigrationTest, ChecksThePackageBeforeReachingTheDatabase) {
  // The database port in these cases belongs to a bound loopback acceptor that never accepts.
  // Because it is non-blocking, the accept after each case returns would_block unless some client
  // connected during the run.
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  listener.non_blocking(true);
  // A copy of the working migration settings, with only the port redirected to the listener.
  json::object target = db.migrationDatabase();
  target["port"] = listener.local_endpoint().port();

  const std::string file = "CREATE TABLE never_made (n integer);\n";
  // Each message constant is shared by many rows below, so a row is told apart from the others
  // only by its label and its edit.
  const char* notSetUp = "узел не настроен на миграционную роль";
  const char* badPackage = "некорректный пакет миграции";
  const char* badLength = "некорректная длина исходной миграции";
  const char* badRole = "некорректная локальная роль владельца схемы";
  using Edit = std::function<void(json::object& frame, json::object& settings)>;
  struct Case {
    const char* label;
    Edit edit;
    const char* message;
    const char* code;
  } cases[] = {
      {"no migration settings", [](auto&, auto& s) { s.erase("migrationDatabase"); }, notSetUp, nullptr},
      {"empty host, even with a bad frame", [](auto& f, auto& s) {
         // Both the settings and the frame are bad here, and the reply is still the not-configured
         // one, so the settings are checked before the frame; the reply carries name "bad" because
         // the frame holds it.
         s["migrationDatabase"].as_object()["host"] = "";
         f["name"] = "bad";
       }, notSetUp, nullptr},
      {"host not a text", [](auto&, auto& s) { s["migrationDatabase"].as_object()["host"] = 5; }, notSetUp, nullptr},
      {"name with two digits", [](auto& f, auto&) { f["name"] = "01_create.sql"; }, badPackage, "BAD_MIGRATION_PACKAGE"},
      {"name with capital extension", [](auto& f, auto&) { f["name"] = "001_create.SQL"; }, badPackage, "BAD_MIGRATION_PACKAGE"},
      {"name without a body", [](auto& f, auto&) { f["name"] = "001_.sql"; }, badPackage, "BAD_MIGRATION_PACKAGE"},
      {"name with a space", [](auto& f, auto&) { f["name"] = "001_a b.sql"; }, badPackage, "BAD_MIGRATION_PACKAGE"},
      {"name of another type", [](auto& f, auto&) { f["name"] = 1; }, badPackage, "BAD_MIGRATION_PACKAGE"},
      {"name absent", [](auto& f, auto&) { f.erase("name"); }, badPackage, "BAD_MIGRATION_PACKAGE"},
      {"sql empty", [](auto& f, auto&) { f["sql"] = ""; }, badPackage, "BAD_MIGRATION_PACKAGE"},
      {"sql of another type", [](auto& f, auto&) { f["sql"] = json::array{"x"}; }, badPackage, "BAD_MIGRATION_PACKAGE"},
      {"sql absent", [](auto& f, auto&) { f.erase("sql"); }, badPackage, "BAD_MIGRATION_PACKAGE"},
      {"checksum of 63 digits", [](auto& f, auto&) { f["checksum"] = std::string(63, 'a'); }, badPackage, "BAD_MIGRATION_PACKAGE"},
      {"checksum not hexadecimal", [](auto& f, auto&) { f["checksum"] = std::string(64, 'g'); }, badPackage, "BAD_MIGRATION_PACKAGE"},
      {"checksum of another type", [](auto& f, auto&) { f["checksum"] = 7; }, badPackage, "BAD_MIGRATION_PACKAGE"},
      {"version -1", [](auto& f, auto&) { f["version"] = -1; }, badPackage, "BAD_MIGRATION_PACKAGE"},
      {"version 1.5", [](auto& f, auto&) { f["version"] = 1.5; }, badPackage, "BAD_MIGRATION_PACKAGE"},
      {"version a non-numeric text", [](auto& f, auto&) { f["version"] = "abc"; }, badPackage, "BAD_MIGRATION_PACKAGE"},
      {"version an empty text", [](auto& f, auto&) { f["version"] = ""; }, badPackage, "BAD_MIGRATION_PACKAGE"},
      {"version a boolean", [](auto& f, auto&) { f["version"] = true; }, badPackage, "BAD_MIGRATION_PACKAGE"},
      {"version null", [](auto& f, auto&) { f["version"] = nullptr; }, badPackage, "BAD_MIGRATION_PACKAGE"},
      {"version absent", [](auto& f, auto&) { f.erase("version"); }, badPackage, "BAD_MIGRATION_PACKAGE"},
      {"sourceBytes 0", [](auto& f, auto&) { f["sourceBytes"] = 0; }, badLength, "BAD_MIGRATION_PACKAGE"},
      {"sourceBytes negative", [](auto& f, auto&) { f["sourceBytes"] = -1; }, badLength, "BAD_MIGRATION_PACKAGE"},
      {"sourceBytes a fraction", [](auto& f, auto&) { f["sourceBytes"] = 1.5; }, badLength, "BAD_MIGRATION_PACKAGE"},
      {"sourceBytes one past the text", [&](auto& f, auto&) { f["sourceBytes"] = file.size() + 1; }, badLength,
       "BAD_MIGRATION_PACKAGE"},
      {"sourceBytes a non-numeric text", [](auto& f, auto&) { f["sourceBytes"] = "x"; }, badLength, "BAD_MIGRATION_PACKAGE"},
      {"sourceBytes a boolean", [](auto& f, auto&) { f["sourceBytes"] = true; }, badLength, "BAD_MIGRATION_PACKAGE"},
      {"sourceBytes absent", [](auto& f, auto&) { f.erase("sourceBytes"); }, badLength, "BAD_MIGRATION_PACKAGE"},
      {"checksum of other text", [](auto& f, auto&) { f["checksum"] = sha256Hex("other"); },
       "контрольная сумма миграции не совпала", "MIGRATION_CHECKSUM_MISMATCH"},
      {"role with a double quote", [](auto&, auto& s) { s["migrationDatabase"].as_object()["role"] = "own\"er"; }, badRole,
       "BAD_MIGRATION_ROLE"},
      {"role with a space", [](auto&, auto& s) { s["migrationDatabase"].as_object()["role"] = "own er"; }, badRole,
       "BAD_MIGRATION_ROLE"},
      {"role of 64 characters", [](auto&, auto& s) { s["migrationDatabase"].as_object()["role"] = std::string(64, 'r'); },
       badRole, "BAD_MIGRATION_ROLE"},
      {"role starting with a digit", [](auto&, auto& s) { s["migrationDatabase"].as_object()["role"] = "1owner"; }, badRole,
       "BAD_MIGRATION_ROLE"},
      {"role of another type", [](auto&, auto& s) { s["migrationDatabase"].as_object()["role"] = 5; }, badRole,
       "BAD_MIGRATION_ROLE"},
      {"role absent", [](auto&, auto& s) { s["migrationDatabase"].as_object().erase("role"); }, badRole,
       "BAD_MIGRATION_ROLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a valid frame and settings, so exactly one fault, or the one pair
    // above, is present per row.
    json::object frame = package("001_create.sql", file);
    json::object settings = settingsFor(target);
    c.edit(frame, settings);
    json::object expected{{"type", "migration_result"}, {"request_id", "m1"}};
    // The reply echoes the frame's name as it is, even the integer 1, and leaves the key out when
    // the frame has no name.
    if (const auto* name = frame.if_contains("name")) expected["name"] = *name;
    expected["error"] = error(c.message, c.code);
    EXPECT_EQ(run(settings, frame), expected);
    // checkMigration must yield the same reply as the full run for every pre-database fault, so
    // both paths have to agree on message, code and echoed name.
    EXPECT_EQ(checkMigration(settings, frame), std::optional<json::object>(expected));
    boost::system::error_code ec;
    // Checked after both calls, so a connection from either one would be seen here.
    listener.accept(ec);
    EXPECT_EQ(ec, asio::error::would_block) << "a connection reached the database";
  }
  // Rejections made before the database write no log line at all.
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// Applies a migration with a tail and checks the reply, the objects created, the privileges, the
// log line and the closed connection.
TEST_F(MigrationTest, RunsUnderTheOwnerRoleAndAnswersSuccess) {
  const std::string file = "CREATE TABLE m_created (id serial PRIMARY KEY, n integer);\n";
  // The tail sets the table comment to 'v7'. The comment check below can only pass if the
  // statements after the hashed part are executed too.
  json::object frame = package("001_create-table.sql", file, "COMMENT ON TABLE m_created IS 'v7';");
  // An upper-cased checksum is still accepted, so the comparison ignores the case of hex digits.
  std::string upper(frame["checksum"].as_string());
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  frame["checksum"] = upper;
  // A version given as the text "7" is accepted and comes back as the number 7 in the reply.
  frame["version"] = "7";
  json::object result = run(settingsFor(db.migrationDatabase()), frame);
  // The reply's checksum is the lower-case form from sha256Hex, not the upper-case text that was
  // sent.
  EXPECT_EQ(result, json::parse(R"({"type":"migration_result","request_id":"m1","name":"001_create-table.sql",)"
                                R"("success":true,"checksum":")" + sha256Hex(file) + R"(","version":7})"));
  // The table belongs to the owner role, not to the role that logged in, so the statements ran
  // under that role.
  EXPECT_EQ(db.psql("SELECT tableowner FROM pg_tables WHERE tablename = 'm_created'"), "pyxa_schema_owner\n");
  EXPECT_EQ(db.psql("SELECT obj_description('m_created'::regclass)"), "v7\n");
  // The application role can insert into the table the migration just created.
  EXPECT_EQ(db.psql("SELECT has_table_privilege('pyxa_app', 'm_created', 'INSERT')"), "t\n");
  // Exactly one success line for this name.
  EXPECT_EQ(log.count("Pyxa Node: миграция \"001_create-table.sql\" применена"), 1) << log.dump();
  // The connection was closed right after.
  EXPECT_EQ(db.psql("SELECT count(*) FROM pg_stat_activity WHERE usename = 'pyxa_migrator'"), "0\n");
}

// sourceBytes counts bytes, not characters: the Cyrillic comment line makes the two counts differ.
TEST_F(MigrationTest, CountsSourceBytesInUtf8) {
  const std::string file = "-- миграция: таблица\nCREATE TABLE m_cyrillic (n integer);\n";
  const std::string tail = "COMMENT ON TABLE m_cyrillic IS 'версия 4';";
  struct Case {
    const char* label;
    std::size_t sourceBytes;
    bool success;
  } cases[] = {
      {"characters instead of bytes", file.size() - 17, false},  // 17 Cyrillic letters, two bytes each
      {"bytes", file.size(), true},
  };
  // Row one gives file.size() - 17, so only a shorter prefix is hashed; that hash differs from the
  // checksum and the run fails. Row two gives the full byte count and succeeds. Both rows share a
  // name, and the failing row never reaches the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json::object frame = package("004_cyrillic.sql", file, tail);
    frame["sourceBytes"] = c.sourceBytes;
    json::object result = run(settingsFor(db.migrationDatabase()), frame);
    EXPECT_EQ(result.contains("success"), c.success) << json::serialize(result);
  }
  // The comment from the tail shows that the succeeding row ran its whole sql.
  EXPECT_EQ(db.psql("SELECT obj_description('m_cyrillic'::regclass)"), "версия 4\n");

  // A sourceBytes of the whole text covers it all.
  json::object whole = package("005_whole.sql", "CREATE TABLE m_whole (n integer);");
  // With no tail, sourceBytes equals the sql length exactly and the run succeeds.
  EXPECT_TRUE(run(settingsFor(db.migrationDatabase()), whole).contains("success"));
}

// Both statements run as one unit: the division error also undoes the CREATE TABLE before it.
TEST_F(MigrationTest, AppliesNothingWhenALaterStatementFails) {
  json::object frame = package("002_two.sql", "CREATE TABLE m_two (n integer);\nSELECT 1/0;\n");
  json::object result = run(settingsFor(db.migrationDatabase()), frame);
  // The error carries the database's own message and its SQLSTATE, 22012, instead of a package
  // code.
  EXPECT_EQ(result, json::parse(R"({"type":"migration_result","request_id":"m1","name":"002_two.sql",)"
                                R"("error":{"message":"division by zero","code":"22012"}})"));
  // to_regclass gives NULL for a name that does not exist, so "t" means the table was never left
  // behind.
  EXPECT_EQ(db.psql("SELECT to_regclass('m_two') IS NULL"), "t\n");
  // A failed run writes exactly one line, to the error stream, and it ends with the same message
  // as the reply.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].isError);
  EXPECT_EQ(log.lines()[0].text, "Pyxa Node: миграция \"002_two.sql\" не выполнена — division by zero");
}

// Failures while connecting or switching roles come back as errors whose code is either a system
// error name or the server's SQLSTATE.
TEST_F(MigrationTest, ReportsConnectionAndRoleFailures) {
  struct Case {
    const char* label;
    std::function<void(json::object&)> edit;
    const char* code;
  } cases[] = {
      {"nothing listening", [](json::object& md) { md["port"] = test::freePort(); }, "ECONNREFUSED"},
      {"wrong password", [](json::object& md) { md["password"] = "wrong"; }, "28P01"},
      {"owner role that does not exist", [](json::object& md) { md["role"] = "no_such_role"; }, "22023"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The log is cleared per row, so the one-line check sees only this row's output.
    log.clear();
    // Each row edits a fresh copy of the working settings, changing one field.
    json::object md = db.migrationDatabase();
    c.edit(md);
    json::object result = run(settingsFor(md), package("003_fail.sql", "CREATE TABLE m_fail (n integer);"));
    ASSERT_TRUE(result.contains("error")) << json::serialize(result);
    EXPECT_FALSE(result.contains("success"));
    EXPECT_EQ(result.at("error").at("code"), c.code);
    const std::string message(result.at("error").at("message").as_string());
    ASSERT_EQ(log.lines().size(), 1u);
    // The log line embeds the reply's message word for word.
    EXPECT_EQ(log.lines()[0].text, "Pyxa Node: миграция \"003_fail.sql\" не выполнена — " + message);
    // No row gets as far as running the statement.
    EXPECT_EQ(db.psql("SELECT to_regclass('m_fail') IS NULL"), "t\n");
  }
}

}  // namespace
}  // namespace pyxa::node
