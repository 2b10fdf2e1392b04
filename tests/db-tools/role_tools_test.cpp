// db-auto-setup and db-check: the identifier and literal rules, then the real
// programs against a throwaway cluster loaded with the stand-in schema.
#include "db-tools/role_check.hpp"
#include "db-tools/role_setup.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/test_env.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>

namespace {

using namespace pyxa::dbtools;
using pyxa::test::PgCluster;
using pyxa::test::runCommand;

// Wraps the text in single quotes for sh and turns each embedded quote into '\'' (close, escaped
// quote, reopen). For example, it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// ident returns the name in double quotes only when it starts with an ASCII letter or underscore
// and continues with ASCII letters, digits or underscores, up to 63 characters. Letter case is
// kept. Any other name throws ToolError with the message prefix followed by the name.
TEST(RoleSql, IdentifierRule) {
  struct Case {
    const char* label;
    std::string name;
    const char* quoted;  // nullptr: refused
  } cases[] = {
      {"plain", "pyxa_app", "\"pyxa_app\""},
      {"leading underscore", "_x1", "\"_x1\""},
      {"upper case kept", "Pyxa", "\"Pyxa\""},
      {"63 characters", std::string(63, 'a'), nullptr},
      {"64 characters", std::string(64, 'a'), nullptr},
      {"empty", "", nullptr},
      {"leading digit", "1abc", nullptr},
      {"hyphen", "pyxa-test", nullptr},
      {"double quote", "a\"b", nullptr},
      {"blank", "a b", nullptr},
      {"non-ASCII letter", "база", nullptr},
      {"statement inside", "x\"; DROP ROLE postgres; --", nullptr},
  };
  // The 63-character case is switched to accepted after the array is built because its expected
  // quoted form is built at run time. sixtyThree must outlive the loop, since quoted points into
  // its buffer.
  std::string sixtyThree = "\"" + std::string(63, 'a') + "\"";
  cases[3].quoted = sixtyThree.c_str();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.quoted) {
      EXPECT_EQ(ident(c.name), c.quoted);
    } else {
      try {
        ident(c.name);
        ADD_FAILURE() << "accepted";
      } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), "Недопустимое имя роли: " + c.name);
      }
    }
  }
}

// literal doubles each single quote, leaves backslashes alone and gives '' for empty text.
// roleStatement writes CREATE ROLE when its first argument is false and ALTER ROLE when it is
// true. A limit of -1 drops the CONNECTION LIMIT clause, and an empty password drops PASSWORD.
// privilegeStatements throws for a first argument that breaks the identifier rule.
TEST(RoleSql, LiteralAndRoleStatements) {
  EXPECT_EQ(literal("it's"), "'it''s'");
  EXPECT_EQ(literal(""), "''");
  EXPECT_EQ(literal("a\\b"), "'a\\b'");
  RoleSpec app{"pyxa_app", "LOGIN INHERIT", 20};
  EXPECT_EQ(roleStatement(false, app, "SCRAM-SHA-256$x'y"),
            "CREATE ROLE \"pyxa_app\" WITH LOGIN INHERIT CONNECTION LIMIT 20 PASSWORD 'SCRAM-SHA-256$x''y'");
  EXPECT_EQ(roleStatement(true, {"pyxa_schema_owner", "NOLOGIN", -1}, ""),
            "ALTER ROLE \"pyxa_schema_owner\" WITH NOLOGIN");
  EXPECT_THROW(privilegeStatements("pyxa-test", RoleNames{}), ToolError);
}

// readAdminSettings reads through a lookup function and treats an absent variable and an empty one
// the same. An empty host or port falls back to localhost and 5432, and the port is kept as text.
// A missing user or database name throws the same fixed message.
TEST(RoleSql, AdminSettingsFromEnvironment) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    const char* host;  // nullptr: refused
    const char* port;
  } cases[] = {
      {"defaults", {{"PYXA_ADMIN_NAME", "db"}, {"PYXA_ADMIN_USER", "u"}}, "localhost", "5432"},
      {"empty host and port",
       {{"PYXA_ADMIN_NAME", "db"}, {"PYXA_ADMIN_USER", "u"}, {"PYXA_ADMIN_HOST", ""}, {"PYXA_ADMIN_PORT", ""}},
       "localhost", "5432"},
      {"given", {{"PYXA_ADMIN_NAME", "db"}, {"PYXA_ADMIN_USER", "u"}, {"PYXA_ADMIN_HOST", "h"}, {"PYXA_ADMIN_PORT", "6543"}},
       "h", "6543"},
      {"no user", {{"PYXA_ADMIN_NAME", "db"}}, nullptr, nullptr},
      {"empty user", {{"PYXA_ADMIN_NAME", "db"}, {"PYXA_ADMIN_USER", ""}}, nullptr, nullptr},
      {"no database", {{"PYXA_ADMIN_USER", "u"}}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The lookup gives an empty string for names not in the map, so the reader cannot tell absent
    // from empty.
    auto env = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    if (c.host) {
      ConnectionParams p = readAdminSettings(env);
      EXPECT_EQ(p.host, c.host);
      EXPECT_EQ(p.port, c.port);
      EXPECT_EQ(p.database, "db");
      EXPECT_EQ(p.user, "u");
    } else {
      try {
        readAdminSettings(env);
        ADD_FAILURE() << "accepted";
      } catch (const ToolError& e) {
        EXPECT_STREQ(e.what(), "Не найдены параметры локальной базы Pyxa");
      }
    }
  }
}

// Role names are checked before anything connects: the port here is closed,
// so reaching the server would give a connection error instead.
TEST(RoleSql, BadRoleNameFailsBeforeConnecting) {
  // freePort supplies a port with no listener, so any attempt to connect would fail with a
  // connection error rather than the name message.
  ConnectionParams nowhere{"127.0.0.1", std::to_string(pyxa::test::freePort()), "db", "u", "p"};
  RoleNames names;
  names.owner = "pyxa owner";
  try {
    setupRoles(nowhere, names);
    ADD_FAILURE() << "accepted";
  } catch (const ToolError& e) {
    EXPECT_STREQ(e.what(), "Недопустимое имя роли: pyxa owner");
  }
}

// Holds the program's exit status together with its stdout and stderr merged into one text, as the
// installer reads them.
struct ToolRun {
  int status = 0;
  std::string output;  // standard output and error output together, as the installer reads them
};

// One cluster for the whole program: the three roles are cluster-wide.
class RoleToolTest : public ::testing::Test {
 protected:
  // Runs once for all RoleToolTest tests. Every test reuses the same roles and the pyxa_test
  // database, so tests see the roles left by earlier runs.
  static void SetUpTestSuite() {
    cluster_ = new PgCluster();
    cluster_->createDatabase("pyxa_test", pyxa::test::fixture("schema.sql"));
    // Objects the stand-in schema lacks: a materialized view, a partitioned
    // table, a free-standing sequence and names that need quoting.
    cluster_->psql("pyxa_test",
                   "CREATE MATERIALIZED VIEW task_stats AS SELECT count(*) AS n FROM production_tasks;"
                   "CREATE TABLE events (id bigserial, at date NOT NULL) PARTITION BY RANGE (at);"
                   "CREATE TABLE events_2026 PARTITION OF events FOR VALUES FROM ('2026-01-01') TO ('2027-01-01');"
                   "CREATE SEQUENCE zz_free_counter;"
                   "CREATE TABLE \"Odd Name\" (id integer GENERATED BY DEFAULT AS IDENTITY, \"x\"\"y\" text);"
                   "CREATE ROLE pyxa_admin LOGIN SUPERUSER PASSWORD 'admin pw';"
                   "CREATE ROLE weak_admin LOGIN PASSWORD 'weak pw';"
                   // As in a database made before PostgreSQL 15: everybody may create.
                   "GRANT CREATE ON SCHEMA public TO PUBLIC;");
    // log_statement = 'all' makes the server log every statement, so the first test can search
    // server.log for clear-text passwords. ALTER SYSTEM only writes the setting, and it takes
    // effect after pg_reload_conf on the next line.
    cluster_->psql("postgres", "ALTER SYSTEM SET log_statement = 'all'");
    cluster_->psql("postgres", "SELECT pg_reload_conf()");
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  // db lets a test point the tool at another database, as the thousand-table test does with
  // pyxa_big.
  static std::map<std::string, std::string> adminEnv(const std::string& db = "pyxa_test") {
    return {{"PYXA_ADMIN_HOST", "127.0.0.1"},
            {"PYXA_ADMIN_PORT", std::to_string(cluster_->port())},
            {"PYXA_ADMIN_NAME", db},
            {"PYXA_ADMIN_USER", "pyxa_admin"},
            {"PYXA_ADMIN_PASSWORD", "admin pw"}};
  }

  // Runs a program with exactly `env` (plus PATH and HOME) as its environment.
  // With PYXA_WINE set (the wine loader; WINEPREFIX names its prefix) the
  // program is the Windows build's .exe from the same folder, run under Wine.
  static ToolRun run(const std::string& program, const std::map<std::string, std::string>& env) {
    // env -i starts from an empty environment, so the program sees only PATH, HOME and the given
    // variables, never the test runner's PYXA_ or PG variables.
    std::string command = "env -i PATH=/usr/bin:/bin HOME=/nonexistent";
    const char* wine = std::getenv("PYXA_WINE");
    const char* prefix = std::getenv("WINEPREFIX");
    // Under Wine the prefix comes from WINEPREFIX, and Wine's debug output is silenced so that it
    // does not mix into the compared output.
    if (wine) command += " WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= WINEPREFIX=" + shellQuote(prefix ? prefix : "");
    for (const auto& [name, value] : env) command += " " + name + "=" + shellQuote(value);
    if (wine) command += " " + shellQuote(wine);
    // The Windows build's file name is the same program name with .exe appended, taken from the
    // same binDir.
    command += " " + shellQuote((pyxa::test::binDir() / (wine ? program + ".exe" : program)).string());
    ToolRun r;
    r.output = runCommand(command, r.status);
    // A Windows program's text output ends its lines with CR LF; a lone CR stays.
    if (wine) {
      // Each search restarts from the front, and each CR LF loses its CR. The output then matches
      // the same expected strings as the native build, while a CR not followed by LF stays.
      for (std::size_t at; (at = r.output.find("\r\n")) != std::string::npos;) r.output.erase(at, 1);
    }
    return r;
  }

  // Runs the setup tool with the superuser environment and returns the roles and fresh passwords
  // from its object. Each call rotates the passwords, so callers must use the values from their
  // own call.
  static DbRoleResult setupOk() {
    ToolRun r = run("db-auto-setup", adminEnv());
    EXPECT_EQ(r.status, 0) << r.output;
    boost::json::object o = boost::json::parse(r.output).as_object();
    return {o.at("ok").as_bool(),
            std::string(o.at("appUser").as_string()),
            std::string(o.at("appPassword").as_string()),
            std::string(o.at("migrationUser").as_string()),
            std::string(o.at("migrationPassword").as_string()),
            std::string(o.at("ownerRole").as_string())};
  }

  // psql as a login role with its password; returns the status, fills `out`.
  static int asRole(const std::string& user, const std::string& password, const std::string& sql,
                    std::string* out = nullptr, const std::string& db = "pyxa_test") {
    // -X skips any psqlrc, -A and -t print bare unaligned rows, and ON_ERROR_STOP makes a failing
    // statement give a nonzero exit status. That status is what the callers compare against
    // allowed.
    int status = 0;
    std::string text = runCommand("PGPASSWORD=" + shellQuote(password) + " psql -X -q -A -t -v ON_ERROR_STOP=1 " +
                                      "-h 127.0.0.1 -p " + std::to_string(cluster_->port()) + " -U " + user +
                                      " -d " + db + " -c " + shellQuote(sql),
                                  status);
    if (out) *out = text;
    return status;
  }

  static std::string sql(const std::string& query, const std::string& db = "pyxa_test") {
    return cluster_->psql(db, query);
  }

  // Everything the roles must be able to do, and must not, after a run.
  static void expectWorkingRoles(const DbRoleResult& r) {
    // The strings are copied into locals so the Case entries can point at them for the length of
    // the loop.
    const std::string app = r.appUser, appPw = r.appPassword, mig = r.migrationUser, migPw = r.migrationPassword;
    std::string out;
    struct Case {
      const char* label;
      const std::string* user;
      const std::string* password;
      const char* sql;
      bool allowed;
    } cases[] = {
        {"app reads a view", &app, &appPw, "SELECT count(*) FROM shift_tasks", true},
        {"app inserts through a serial sequence", &app, &appPw,
         "INSERT INTO shift_queue (event_uid, event_type, object_ref) VALUES (gen_random_uuid(), 'accept', 'x')", true},
        {"app updates and deletes", &app, &appPw,
         "UPDATE shift_queue SET processed_at = now(); DELETE FROM shift_queue", true},
        {"app inserts into an identity table", &app, &appPw, "INSERT INTO \"Odd Name\" DEFAULT VALUES", true},
        {"app uses a free sequence", &app, &appPw, "SELECT nextval('zz_free_counter')", true},
        {"app cannot create", &app, &appPw, "CREATE TABLE app_made (x int)", false},
        {"app cannot switch to the owner", &app, &appPw, "SET ROLE pyxa_schema_owner", false},
        {"migrator has no table rights", &mig, &migPw, "SELECT count(*) FROM installation", false},
        {"migrator cannot create as itself", &mig, &migPw, "CREATE TABLE mig_made (x int)", false},
        {"migrator creates after SET ROLE", &mig, &migPw,
         "SET ROLE pyxa_schema_owner; CREATE TABLE IF NOT EXISTS mig_made (id serial, x int); "
         "ALTER TABLE installation ADD COLUMN IF NOT EXISTS note text",
         true},
        {"app reads and writes what the owner made", &app, &appPw, "INSERT INTO mig_made (x) VALUES (1)", true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      int status = asRole(*c.user, *c.password, c.sql, &out);
      // A case passes when the statement's success matches allowed. out carries psql's output into
      // the failure message.
      EXPECT_EQ(status == 0, c.allowed) << out;
    }
  }

  static PgCluster* cluster_;
};
PgCluster* RoleToolTest::cluster_ = nullptr;

TEST_F(RoleToolTest, FirstAndSecondRunLeaveWorkingRoles) {
  // The psql output ends with a newline, which pop_back removes before the path is used. The test
  // reads server.log from the data directory's parent folder.
  std::string dataDir = sql("SHOW data_directory");
  dataDir.pop_back();
  std::filesystem::path log = std::filesystem::path(dataDir).parent_path() / "server.log";
  std::string passwordsSeen;
  // Both rounds must produce identical role state. The second round runs against roles and grants
  // that already exist.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("run " + std::to_string(round));
    ToolRun r = run("db-auto-setup", adminEnv());
    ASSERT_EQ(r.status, 0) << r.output;
    // The whole combined output is one object on one line, no line break after it
    // (the second run's GRANT draws a notice from the server that must not show).
    EXPECT_EQ(r.output.find('\n'), std::string::npos) << r.output;
    boost::json::object o = boost::json::parse(r.output).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    // The keys are compared as a vector, so both their set and the order the tool prints them are
    // fixed.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "appUser", "appPassword", "migrationUser", "migrationPassword",
                                              "ownerRole"}));
    EXPECT_EQ(o.at("ok"), true);
    EXPECT_EQ(o.at("appUser"), "pyxa_app");
    EXPECT_EQ(o.at("migrationUser"), "pyxa_migrator");
    EXPECT_EQ(o.at("ownerRole"), "pyxa_schema_owner");
    DbRoleResult result{true, "pyxa_app", std::string(o.at("appPassword").as_string()), "pyxa_migrator",
                        std::string(o.at("migrationPassword").as_string()), "pyxa_schema_owner"};
    for (const std::string* pw : {&result.appPassword, &result.migrationPassword}) {
      EXPECT_EQ(pw->size(), 40u);
      // Each password is 40 characters drawn only from letters, digits, '-' and '_'.
      EXPECT_EQ(pw->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
      // passwordsSeen gathers every password from both rounds, separated by spaces. A repeat
      // within or across rounds fails the check.
      EXPECT_EQ(passwordsSeen.find(*pw), std::string::npos) << "password repeated";
      passwordsSeen += *pw + " ";
    }

    // No table, partitioned table, view, materialized view or sequence in public may remain owned
    // by anyone but pyxa_schema_owner.
    EXPECT_EQ(sql("SELECT c.relkind::text || ':' || c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                  "WHERE n.nspname = 'public' AND c.relkind IN ('r','p','v','m','S') "
                  "AND pg_get_userbyid(c.relowner) <> 'pyxa_schema_owner'"),
              "");
    // The working role can log in, inherits and is limited to 20 connections. The migrator can log
    // in, does not inherit and has 2 connections. The owner cannot log in and has no limit (-1).
    // None of them is superuser or may create databases, roles or replication.
    EXPECT_EQ(sql("SELECT rolname, rolcanlogin, rolinherit, rolsuper, rolcreatedb, rolcreaterole, rolreplication, "
                  "rolconnlimit FROM pg_roles WHERE rolname LIKE 'pyxa\\_%' AND rolname <> 'pyxa_admin' ORDER BY 1"),
              "pyxa_app|t|t|f|f|f|f|20\n"
              "pyxa_migrator|t|f|f|f|f|f|2\n"
              "pyxa_schema_owner|f|t|f|f|f|f|-1\n");
    EXPECT_EQ(sql("SELECT r.rolname, s.setconfig FROM pg_db_role_setting s JOIN pg_roles r ON r.oid = s.setrole "
                  "ORDER BY 1"),
              "pyxa_app|{statement_timeout=60s,idle_in_transaction_session_timeout=60s}\n"
              "pyxa_migrator|{statement_timeout=5min,idle_in_transaction_session_timeout=5min}\n");
    // The migrator is the only member of the owner role, which is why SET ROLE to it fails for the
    // working role in expectWorkingRoles.
    EXPECT_EQ(sql("SELECT string_agg(m.rolname, ',') FROM pg_auth_members a JOIN pg_roles r ON r.oid = a.roleid "
                  "JOIN pg_roles m ON m.oid = a.member WHERE r.rolname = 'pyxa_schema_owner'"),
              "pyxa_migrator\n");
    // PUBLIC's CREATE on schema public, granted in SetUpTestSuite, must have been revoked.
    EXPECT_EQ(sql("SELECT has_schema_privilege('public', 'public', 'CREATE')"), "f\n");
    // Stored as SCRAM verifiers, never as the clear text.
    EXPECT_EQ(sql("SELECT count(*) FROM pg_authid WHERE rolname IN ('pyxa_app', 'pyxa_migrator') "
                  "AND rolpassword LIKE 'SCRAM-SHA-256$%'"),
              "2\n");
    expectWorkingRoles(result);
  }
  // The old passwords no longer work; and the server's statement log (every
  // statement logged) never saw a clear password.
  std::string serverLog = pyxa::test::readFile(log);
  // A log without ALTER ROLE would mean statements are not being logged, and then the absence
  // checks below would prove nothing.
  EXPECT_NE(serverLog.find("ALTER ROLE"), std::string::npos) << "statement log is off";
  std::size_t start = 0;
  // The loop walks the space-separated list and checks that no generated password appears anywhere
  // in the server log.
  for (std::size_t end; (end = passwordsSeen.find(' ', start)) != std::string::npos; start = end + 1)
    EXPECT_EQ(serverLog.find(passwordsSeen.substr(start, end - start)), std::string::npos);
  // The first 40 characters are the first round's working password, which the second round
  // replaced, so logging in with it must fail.
  EXPECT_NE(asRole("pyxa_app", passwordsSeen.substr(0, 40), "SELECT 1"), 0);
}

// Each case changes the good environment and expects exit status 2 with the message on the output,
// compared exactly or as contained text. No '{' may appear, since a printed object would be read
// by the installer as a result.
TEST_F(RoleToolTest, BadInputEndsWithStatus2AndItsMessage) {
  setupOk();  // the roles exist, so the weak administrator meets ALTER ROLE
  struct Case {
    const char* label;
    std::map<std::string, std::string> changes;  // "" value with key "-NAME" removes NAME
    const char* message;                          // the error output must contain it
    bool exact;
  } cases[] = {
      {"no administrator user", {{"-PYXA_ADMIN_USER", ""}}, "Не найдены параметры локальной базы Pyxa\n", true},
      {"empty database name", {{"PYXA_ADMIN_NAME", ""}}, "Не найдены параметры локальной базы Pyxa\n", true},
      {"wrong administrator password", {{"PYXA_ADMIN_PASSWORD", "wrong"}}, "password authentication failed", false},
      {"administrator without rights",
       {{"PYXA_ADMIN_USER", "weak_admin"}, {"PYXA_ADMIN_PASSWORD", "weak pw"}},
       "must be superuser to alter superuser roles", false},
      {"server out of reach", {{"PYXA_ADMIN_PORT", std::to_string(pyxa::test::freePort())}}, "Connection refused", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto env = adminEnv();
    // A key beginning with '-' removes the variable named by the rest of the key. Any other key
    // sets its value.
    for (const auto& [name, value] : c.changes) {
      if (name[0] == '-')
        env.erase(name.substr(1));
      else
        env[name] = value;
    }
    ToolRun r = run("db-auto-setup", env);
    EXPECT_EQ(r.status, 2);
    if (c.exact)
      EXPECT_EQ(r.output, c.message);
    else
      EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("{"), std::string::npos) << "a result was printed";
  }
}

// A database name against the identifier rule, and an administrator login
// that is one of the three roles, are refused before anything changes: the
// roles keep their passwords and attributes, and no object changes owner.
TEST_F(RoleToolTest, RefusalsComeBeforeAnyChange) {
  // Each case is refused before any change. The whole role state, including the stored password
  // verifiers, must match the snapshot, and every object in pyxa-prod must stay owned by the
  // cluster superuser that created it.
  const DbRoleResult roles = setupOk();
  cluster_->createDatabase("pyxa-prod", pyxa::test::fixture("schema.sql"));
  const std::string adminMessage = "Учётная запись администратора не может быть технической ролью Pyxa: ";
  struct Case {
    const char* label;
    std::map<std::string, std::string> changes;
    std::string message;
  } cases[] = {
      {"database with a hyphen", {{"PYXA_ADMIN_NAME", "pyxa-prod"}}, "Недопустимое имя роли: pyxa-prod\n"},
      {"database with a quote", {{"PYXA_ADMIN_NAME", "pyxa\"q"}}, "Недопустимое имя роли: pyxa\"q\n"},
      {"administrator named as the working role",
       {{"PYXA_ADMIN_USER", "pyxa_app"}, {"PYXA_ADMIN_PASSWORD", roles.appPassword}}, adminMessage + "pyxa_app\n"},
      {"administrator named as the migration role",
       {{"PYXA_ADMIN_USER", "pyxa_migrator"}, {"PYXA_ADMIN_PASSWORD", roles.migrationPassword}},
       adminMessage + "pyxa_migrator\n"},
      {"administrator named as the owner role", {{"PYXA_ADMIN_USER", "pyxa_schema_owner"}},
       adminMessage + "pyxa_schema_owner\n"},
  };
  // Including rolpassword means any password reset, even to a new random value, changes the
  // snapshot.
  const auto state = [] {
    return sql("SELECT rolname || '|' || rolcanlogin || '|' || rolsuper || '|' || rolconnlimit || '|' || "
               "coalesce(rolpassword, '') FROM pg_authid WHERE rolname LIKE 'pyxa\\_%' ORDER BY 1");
  };
  const auto owners = [](const std::string& db) {
    return sql("SELECT string_agg(DISTINCT pg_get_userbyid(c.relowner), ',') FROM pg_class c "
               "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public'",
               db);
  };
  const std::string before = state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto env = adminEnv();
    for (const auto& [name, value] : c.changes) env[name] = value;
    ToolRun r = run("db-auto-setup", env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, c.message);
    EXPECT_EQ(state(), before);
    // A single owner name, the cluster superuser, shows that no ownership transfer ran in
    // pyxa-prod.
    EXPECT_EQ(owners("pyxa-prod"), cluster_->superuser() + "\n");
  }
  // The roles still work with the passwords of the last good run.
  expectWorkingRoles(roles);
}

// db-check reads two login groups, PYXA_APP_* and PYXA_MIG_*. On success it prints one object
// naming both roles, followed by a newline. It exits 2 when both groups name the same role, when a
// role is a superuser, or when a login fails.
TEST_F(RoleToolTest, DbCheckReportsBothRolesOrRefuses) {
  DbRoleResult roles = setupOk();
  auto group = [&](const std::string& prefix, const std::string& user, const std::string& password) {
    return std::map<std::string, std::string>{{prefix + "_HOST", "127.0.0.1"},
                                              {prefix + "_PORT", std::to_string(cluster_->port())},
                                              {prefix + "_NAME", "pyxa_test"},
                                              {prefix + "_USER", user},
                                              {prefix + "_PASSWORD", password}};
  };
  // map::insert keeps existing keys, but the two groups use different prefixes, so nothing is
  // dropped.
  auto both = [&](std::map<std::string, std::string> a, const std::map<std::string, std::string>& m) {
    a.insert(m.begin(), m.end());
    return a;
  };
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    int status;
    const char* output;
    bool exact;  // else the output must contain it
  } cases[] = {
      {"two technical roles",
       both(group("PYXA_APP", "pyxa_app", roles.appPassword), group("PYXA_MIG", "pyxa_migrator", roles.migrationPassword)),
       0, "{\"ok\":true,\"app\":\"pyxa_app\",\"migration\":\"pyxa_migrator\"}\n", true},
      {"same role twice",
       both(group("PYXA_APP", "pyxa_app", roles.appPassword), group("PYXA_MIG", "pyxa_app", roles.appPassword)), 2,
       "рабочая и миграционная роли должны быть разными\n", true},
      {"superuser as migration role",
       both(group("PYXA_APP", "pyxa_app", roles.appPassword), group("PYXA_MIG", "pyxa_admin", "admin pw")), 2,
       "технические роли Pyxa не должны быть SUPERUSER\n", true},
      {"wrong password",
       both(group("PYXA_APP", "pyxa_app", "nope"), group("PYXA_MIG", "pyxa_migrator", roles.migrationPassword)), 2,
       "password authentication failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ToolRun r = run("db-check", c.env);
    EXPECT_EQ(r.status, c.status) << r.output;
    if (c.exact)
      EXPECT_EQ(r.output, c.output);
    else
      EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
  }
}

// A schema of 1,000 tables, each with a serial column: every table and its
// sequence reach the owner role; the run's time is reported as a property.
TEST_F(RoleToolTest, ThousandTablesMoveToTheOwner) {
  // Each table's serial column creates its own sequence, so the database holds 1,000 tables and
  // 1,000 sequences.
  cluster_->psql("postgres", "CREATE DATABASE pyxa_big");
  cluster_->psql("pyxa_big",
                 "DO $$ BEGIN FOR i IN 1..1000 LOOP "
                 "EXECUTE format('CREATE TABLE t%s (id serial PRIMARY KEY, v text)', i); END LOOP; END $$");
  auto started = std::chrono::steady_clock::now();
  ToolRun r = run("db-auto-setup", adminEnv("pyxa_big"));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(r.status, 0) << r.output;
  // The elapsed time goes into the test report as a property and to the console. No limit is
  // placed on it.
  RecordProperty("role_stage_ms_1000_tables", std::to_string(ms));
  std::printf("db-auto-setup against 1000 tables: %lld ms\n", static_cast<long long>(ms));
  // The expected count of 2000 is 1,000 tables plus 1,000 sequences. The relkind filter leaves out
  // the primary key indexes.
  EXPECT_EQ(sql("SELECT pg_get_userbyid(relowner), count(*) FROM pg_class WHERE relnamespace = 'public'::regnamespace "
                "AND relkind IN ('r', 'S') GROUP BY 1",
                "pyxa_big"),
            "pyxa_schema_owner|2000\n");
}

}  // namespace
