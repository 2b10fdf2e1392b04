// The installer's side of the role tool and of the settings files: reading the
// tool's one JSON object, running it (stand-ins and the real tool against a
// throwaway cluster), and the settings documents in their exact file form.
#include "installer/provision/db_roles.hpp"
#include "installer/provision/settings_files.hpp"
#include "platform/platform.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/test_env.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace pyxa::installer;
using pyxa::test::TempDir;
namespace fs = std::filesystem;

// parseDbRoleResult accepts the text only when it is exactly one JSON object, with nothing but
// whitespace around it. Keys match whatever their letter case, unknown keys are ignored, and a
// member whose value has the wrong type is left at its default. Any notice or trailing word makes
// the whole text refused, so the reader never hunts for an object inside other output.
TEST(DbRoleResultReading, OneObjectWithKeysInAnyCase) {
  struct Case {
    const char* label;
    const char* text;
    bool parsed;
    bool ok;
    const char* appUser;
    const char* migrationPassword;
  } cases[] = {
      {"as the tool writes it",
       R"({"ok":true,"appUser":"pyxa_app","appPassword":"a","migrationUser":"pyxa_migrator","migrationPassword":"m","ownerRole":"o"})",
       true, true, "pyxa_app", "m"},
      {"keys in other letter case", R"({"OK":true,"APPUSER":"x","MigrationPassword":"y"})", true, true, "x", "y"},
      {"unknown keys ignored, missing ones empty", R"({"ok":true,"extra":[1,2],"appUser":"x"})", true, true, "x", ""},
      {"wrong types leave members empty", R"({"ok":"yes","appUser":5})", true, false, "", ""},
      {"blank around the object", " \n{\"ok\":true}\r\n", true, true, "", ""},
      {"a notice before the object", "NOTICE:  role exists\n{\"ok\":true}", false, false, "", ""},
      {"text after the object", "{\"ok\":true} done", false, false, "", ""},
      {"two objects", "{\"ok\":true}{\"ok\":true}", false, false, "", ""},
      {"not an object", "[true]", false, false, "", ""},
      {"empty", "", false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DbRoleResult r;
    EXPECT_EQ(parseDbRoleResult(c.text, r), c.parsed);
    // A refused text leaves the result unspecified, so the members are compared only for the cases
    // that parse.
    if (!c.parsed) continue;
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_EQ(r.AppUser, c.appUser);
    EXPECT_EQ(r.MigrationPassword, c.migrationPassword);
  }
}

// Only the connection varies between callers. The factory code "TEST" and the database name
// "pyxa_test" are fixed, and the environment test below expects that name to reach the tool as
// PYXA_ADMIN_NAME.
LocalPyxaConfig settingsFor(const std::string& host, std::int64_t port, const std::string& user,
                            const std::string& password) {
  LocalPyxaConfig s;
  s.Factory.Code = "TEST";
  s.Database = {host, port, "pyxa_test", user, password};
  return s;
}

// A stand-in role tool: a shell script in the install folder.
std::string standIn(const TempDir& install, const std::string& body) {
  const fs::path tool = install / "db-auto-setup";
  pyxa::test::writeFile(tool, "#!/bin/sh\n" + body);
  // Setting exactly owner_all (0700) makes the script executable and drops every group and other
  // permission.
  fs::permissions(tool, fs::perms::owner_all);
  return tool.string();
}

// A zero exit with one object gives no error and a filled result. A nonzero exit gives stdout and
// stderr combined in order and trimmed, so "  first" loses its leading blanks. A warning on stderr
// before the object, ok:false, or text that is not JSON all give the fixed kDbRoleResultError.
TEST(SetupDbRoles, StandInTools) {
  const std::string good =
      R"(printf '%s' '{"ok":true,"appUser":"pyxa_app","appPassword":"p1","migrationUser":"pyxa_migrator","migrationPassword":"p2","ownerRole":"pyxa_schema_owner"}')";
  struct Case {
    const char* label;
    std::string body;
    bool ok;
    const char* error;
  } cases[] = {
      {"one object", good, true, ""},
      {"failure: its output trimmed, both streams in order", "echo '  first'; echo second >&2; exit 2", false,
       "first\nsecond"},
      {"failure without output", "exit 2", false, ""},
      {"a warning before the object", "echo 'warning: something' >&2; " + good, false, kDbRoleResultError},
      {"ok false", R"(printf '{"ok":false}')", false, kDbRoleResultError},
      {"not JSON", "echo done", false, kDbRoleResultError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir install;
    DbRoleResult r;
    // The arguments are the tool to run, the folder it runs in, the settings whose database login
    // it receives, and the result to fill.
    Error e = setupDbRoles(standIn(install, c.body), install.path().string(),
                           settingsFor("db.local", 5433, "admin", "secret"), r);
    if (c.ok) {
      // gtest builds the streamed message only when the check fails, so *e is read only when e
      // holds an error text.
      EXPECT_FALSE(e) << *e;
      EXPECT_EQ(r.AppPassword, "p1");
      EXPECT_EQ(r.MigrationPassword, "p2");
      EXPECT_EQ(r.OwnerRole, "pyxa_schema_owner");
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(*e, c.error);
    }
  }
}

TEST(SetupDbRoles, EnvironmentAndWorkingFolder) {
  TempDir install;
  // An inherited value of the same name gives way to the appended one.
  pyxa::platform::setEnv("PYXA_ADMIN_HOST", std::string("inherited"));
  pyxa::platform::setEnv("PYXA_INHERITED_MARK", std::string("kept"));
  const std::string tool = standIn(install,
                                   "{ pwd; env | grep -E '^PYXA_(ADMIN|INHERITED)' | sort; } > seen.txt\n"
                                   "printf '{\"ok\":true}'\n");
  DbRoleResult r;
  Error e = setupDbRoles(tool, install.path().string(), settingsFor("db.local", 5433, "admin", "pw with 'quote'"), r);
  // The variables are cleared before the assertion. A failing ASSERT returns at once, and the test
  // must not leave them set in this process for later tests.
  pyxa::platform::setEnv("PYXA_ADMIN_HOST", std::nullopt);
  pyxa::platform::setEnv("PYXA_INHERITED_MARK", std::nullopt);
  ASSERT_FALSE(e) << *e;
  // fs::canonical resolves links in the temporary folder's path, so it matches what pwd prints.
  EXPECT_EQ(pyxa::test::readFile(install / "seen.txt"),
            fs::canonical(install.path()).string() +
                "\n"
                "PYXA_ADMIN_HOST=db.local\n"
                "PYXA_ADMIN_NAME=pyxa_test\n"
                "PYXA_ADMIN_PASSWORD=pw with 'quote'\n"
                "PYXA_ADMIN_PORT=5433\n"
                "PYXA_ADMIN_USER=admin\n"
                "PYXA_INHERITED_MARK=kept\n");
}

// When the tool file does not exist, setupDbRoles still reports a failure, and the error text is
// empty because nothing produced output.
TEST(SetupDbRoles, MissingToolGivesItsEmptyOutput) {
  TempDir install;
  DbRoleResult r;
  Error e = setupDbRoles((install / "db-auto-setup").string(), install.path().string(),
                         settingsFor("localhost", 5432, "admin", "pw"), r);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "");
}

// The real tool, placed in an install folder, against a throwaway cluster.
TEST(SetupDbRoles, RealToolAgainstACluster) {
  pyxa::test::PgCluster cluster;
  cluster.createDatabase("pyxa_test", pyxa::test::fixture("schema.sql"));
  cluster.psql("postgres", "CREATE ROLE installer_admin LOGIN SUPERUSER PASSWORD 'admin pw'");
  TempDir install;
  // The real binary is copied so that dbRoleToolPath, given only the install folder, finds it by
  // its usual name there.
  fs::copy_file(pyxa::test::binDir() / "db-auto-setup", install / "db-auto-setup");
  const std::string tool = dbRoleToolPath(install.path().string());
  EXPECT_EQ(tool, (install / "db-auto-setup").string());

  // Running the tool twice checks that a second run against roles that already exist succeeds and
  // hands out new passwords.
  DbRoleResult first, second;
  Error e = setupDbRoles(tool, install.path().string(),
                         settingsFor("127.0.0.1", cluster.port(), "installer_admin", "admin pw"), first);
  ASSERT_FALSE(e) << *e;
  // The second run's GRANT draws a server notice; the object must still read.
  e = setupDbRoles(tool, install.path().string(),
                   settingsFor("127.0.0.1", cluster.port(), "installer_admin", "admin pw"), second);
  ASSERT_FALSE(e) << *e;
  for (const DbRoleResult* r : {&first, &second}) {
    EXPECT_TRUE(r->OK);
    EXPECT_EQ(r->AppUser, "pyxa_app");
    EXPECT_EQ(r->MigrationUser, "pyxa_migrator");
    EXPECT_EQ(r->OwnerRole, "pyxa_schema_owner");
    EXPECT_EQ(r->AppPassword.size(), 40u);
    EXPECT_EQ(r->MigrationPassword.size(), 40u);
  }
  EXPECT_NE(first.AppPassword, second.AppPassword);

  DbRoleResult failed;
  e = setupDbRoles(tool, install.path().string(),
                   settingsFor("127.0.0.1", cluster.port(), "installer_admin", "wrong"), failed);
  ASSERT_TRUE(e);
  // With a wrong administrator password, the server's authentication message appears in the error.
  EXPECT_NE(e->find("password authentication failed"), std::string::npos) << *e;
  // The server's message ends with the quoted user name, so a final '"' means the trailing newline
  // of the tool's output was trimmed away.
  EXPECT_EQ(e->back(), '"') << "not trimmed: " << *e;
}

// jsonFileText sorts keys by byte value at every depth, including objects inside arrays. 'B'
// (0x42) sorts before '_' (0x5F), which sorts before 'a' (0x61). It indents by two spaces, writes
// empty containers as [] and {}, keeps Cyrillic as is, and escapes backslashes. The text ends with
// CR LF after the closing brace, while the inner lines end with LF only.
TEST(SettingsFiles, FileForm) {
  boost::json::value v = boost::json::parse(
      R"({"z":1,"a":{"y":true,"b":"C:\\Pyxa\\x"},"B":[],"e":{},"_":"тест","n":null,"l":[1,{"k":2,"a":3}]})");
  EXPECT_EQ(jsonFileText(v),
            "{\n"
            "  \"B\": [],\n"
            "  \"_\": \"тест\",\n"
            "  \"a\": {\n"
            "    \"b\": \"C:\\\\Pyxa\\\\x\",\n"
            "    \"y\": true\n"
            "  },\n"
            "  \"e\": {},\n"
            "  \"l\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": 3,\n"
            "      \"k\": 2\n"
            "    }\n"
            "  ],\n"
            "  \"n\": null,\n"
            "  \"z\": 1\n"
            "}\r\n");
}

// Members are initialised in declaration order, so settings and roles already hold their values
// when inputs is built from them. The build settings carry the control host and a 43-character
// node secret.
struct Documents {
  LocalPyxaConfig settings = settingsFor("localhost", 5432, "admin", "admin pw");
  // DbRoleResult fields in order are ok, working user, working password, migration user, migration
  // password and owner role.
  DbRoleResult roles{true, "pyxa_app", "APP-PW", "pyxa_migrator", "MIG-PW", "pyxa_schema_owner"};
  SettingsInputs inputs{settings, roles, "/var/opt/Pyxa/Factory/certs/pyxa-local.pfx", "PFX-PASS",
                        "/var/opt/Pyxa/Factory/logs"};
  BuildSettings build{"10.20.30.40", std::string(43, 's')};
};

TEST(SettingsFiles, ShiftDocumentExactly) {
  Documents d;
  EXPECT_EQ(jsonFileText(shiftSettingsDocument(d.inputs)),
            "{\n"
            "  \"allowInsecureHttp\": false,\n"
            "  \"database\": {\n"
            "    \"host\": \"localhost\",\n"
            "    \"name\": \"pyxa_test\",\n"
            "    \"password\": \"APP-PW\",\n"
            "    \"poolMax\": 5,\n"
            "    \"port\": 5432,\n"
            "    \"user\": \"pyxa_app\"\n"
            "  },\n"
            "  \"host\": \"127.0.0.1\",\n"
            "  \"lockBaseSeconds\": 5,\n"
            "  \"maxFailedAttempts\": 5,\n"
            "  \"port\": 3200,\n"
            "  \"tls\": {\n"
            "    \"caPath\": \"\",\n"
            "    \"certPath\": \"\",\n"
            "    \"keyPath\": \"\",\n"
            "    \"pfxPassphrase\": \"PFX-PASS\",\n"
            "    \"pfxPath\": \"/var/opt/Pyxa/Factory/certs/pyxa-local.pfx\"\n"
            "  }\n"
            "}\r\n");
}

// The node document has exactly these 17 top-level keys, checked after sorting so that their order
// does not matter. Both the control and data endpoints use the build host on port 80 without TLS,
// and the log file is the log folder plus "/pyxa-node.log". The working database pool is 10 here
// against 5 in the shift document, and the migration login also names the owner role.
TEST(SettingsFiles, NodeDocumentValues) {
  Documents d;
  boost::json::object node = nodeSettingsDocument(d.inputs, d.build);
  boost::json::object shift = shiftSettingsDocument(d.inputs);
  std::vector<std::string> keys;
  for (const auto& kv : node) keys.emplace_back(kv.key());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"controlHost", "controlPort", "dataHost", "dataPort", "database",
                                            "localAllowInsecureHttp", "localHttpPort", "localListenHost", "localTls",
                                            "logFile", "migrationDatabase", "nodeSecret", "proxy", "shiftAddress",
                                            "shiftSwitchThresholdMs", "tls", "tlsRejectUnauthorized"}));
  EXPECT_EQ(node["controlHost"], "10.20.30.40");
  EXPECT_EQ(node["dataHost"], "10.20.30.40");
  EXPECT_EQ(node["controlPort"], 80);
  EXPECT_EQ(node["dataPort"], 80);
  EXPECT_EQ(node["tls"], false);
  EXPECT_EQ(std::string(node["nodeSecret"].as_string()), std::string(43, 's'));
  EXPECT_EQ(node["shiftSwitchThresholdMs"], 60000);
  EXPECT_EQ(node["logFile"], "/var/opt/Pyxa/Factory/logs/pyxa-node.log");
  EXPECT_EQ(node["proxy"], boost::json::parse(R"({"host":"","port":0,"tls":false,"rejectUnauthorized":true,
                                                  "username":"","password":""})"));
  EXPECT_EQ(node["localTls"], boost::json::parse(R"({"keyPath":"","certPath":"","caPath":"",
      "pfxPath":"/var/opt/Pyxa/Factory/certs/pyxa-local.pfx","pfxPassphrase":"PFX-PASS","warnBeforeDays":30})"));
  EXPECT_EQ(node["database"], boost::json::parse(R"({"host":"localhost","port":5432,"name":"pyxa_test",
      "user":"pyxa_app","password":"APP-PW","poolMax":10})"));
  EXPECT_EQ(node["migrationDatabase"], boost::json::parse(R"({"host":"localhost","port":5432,"name":"pyxa_test",
      "user":"pyxa_migrator","password":"MIG-PW","role":"pyxa_schema_owner"})"));
  // Both files: the same certificate and the same working login.
  EXPECT_EQ(node["localTls"].at("pfxPath"), shift["tls"].at("pfxPath"));
  EXPECT_EQ(node["localTls"].at("pfxPassphrase"), shift["tls"].at("pfxPassphrase"));
  EXPECT_EQ(node["database"].at("user"), shift["database"].at("user"));
  EXPECT_EQ(node["database"].at("password"), shift["database"].at("password"));
}

// The existing file is longer than the new text and open to everyone. After writeJSON it holds
// only the new text, with no leftover bytes, and its mode is 0600. A file whose folder does not
// exist fails with "write <path>: " plus the system's error text.
TEST(SettingsFiles, WriteJsonCreatesOverwritesAndFails) {
  TempDir dir;
  const fs::path file = dir / "pyxa-node.config.json";
  pyxa::test::writeFile(file, std::string(5000, 'x'));  // an earlier, longer file open to everyone
  fs::permissions(file, fs::perms::all);
  boost::json::value doc = boost::json::parse(R"({"b":1,"a":"x"})");
  Error e = writeJSON(file.string(), doc);
  ASSERT_FALSE(e) << *e;
  const std::string text = pyxa::test::readFile(file);
  EXPECT_EQ(text, "{\n  \"a\": \"x\",\n  \"b\": 1\n}\r\n");
  // The first CR sits two bytes from the end, which proves the only CR is the one before the final
  // newline.
  EXPECT_EQ(text.find('\r'), text.size() - 2);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string missing = (dir / "no-such-folder" / "x.json").string();
  e = writeJSON(missing, doc);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "write " + missing + ": No such file or directory");
}

}  // namespace
