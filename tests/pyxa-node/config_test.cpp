/*
 * Tests how node settings are loaded and merged. The fixture writes a package.json into a
 * temporary folder and may add a config file there. It then calls load with an environment read
 * from a map instead of the process, and reads values back through NodeSettings' text, integer,
 * isTrue and find. The cases cover defaults, file-over-default and environment-over-file
 * precedence, values that are malformed, corrupt or missing files, and the rules for nodeVersion
 * from package.json. The path helpers are checked apart from the fixture, on fixed folders.
 */
#include "pyxa-node/config.hpp"

#include "platform/platform.hpp"

#include "tests/support/test_env.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace json = boost::json;
using namespace pyxa::node;
using pyxa::test::TempDir;
using pyxa::test::writeFile;

namespace {

// Each test gets its own TempDir, so the files written by one test never reach another.
class ConfigTest : public ::testing::Test {
 protected:
  // Writes a minimal package.json so that load finds a version; its 1.0.0 becomes the default
  // nodeVersion unless a test rewrites or removes the file.
  ConfigTest() { writeFile(dir_ / "package.json", R"({"name":"x","version":"1.0.0"})"); }

  // A null fileText writes nothing, so whatever config file already sits in the folder is read;
  // table tests remove it first. The lambda keeps its own copy of env and answers nullopt for
  // names absent from the map. This keeps an unset variable distinct from one set to an empty
  // string.
  NodeSettings loadWith(const char* fileText, std::map<std::string, std::string> env = {}) {
    if (fileText) writeFile(dir_ / CONFIG_FILE_NAME, fileText);
    LoadOptions options;
    options.configPath = dir_ / CONFIG_FILE_NAME;
    options.packageJson = dir_ / "package.json";
    options.getenv = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return load(options);
  }

  TempDir dir_;
};

// Gives each table case a single form to compare: the serialized JSON at a dotted key such as
// "proxy.port", or "<absent>" when find returns null.
std::string at(const NodeSettings& s, const char* key) {
  const json::value* v = s.find(key);
  return v ? json::serialize(*v) : "<absent>";
}

TEST_F(ConfigTest, DefaultsWithoutFileOrEnvironment) {
  NodeSettings s = loadWith(nullptr);
  EXPECT_EQ(s.text("controlHost"), "localhost");
  EXPECT_EQ(s.integer("controlPort", -1), 4000);
  EXPECT_EQ(s.integer("dataPort", -1), 3000);
  EXPECT_EQ(s.integer("logMaxBytes", -1), 10485760);
  EXPECT_EQ(s.integer("maxDbResponseBytes", -1), 33554432);
  EXPECT_EQ(s.text("nodeSecret", "x"), "");
  EXPECT_EQ(s.text("nodeVersion"), "1.0.0");
  EXPECT_EQ(s.text("migrationDatabase.role"), "pyxa_schema_owner");
  EXPECT_EQ(s.integer("localTls.warnBeforeDays", -1), 30);
  EXPECT_TRUE(s.isTrue("tlsRejectUnauthorized"));
  EXPECT_TRUE(s.isTrue("proxy.rejectUnauthorized"));
  EXPECT_FALSE(s.isTrue("tls"));
  // The optional keys have no default.
  EXPECT_EQ(s.find("heartbeatIntervalMs"), nullptr);
  EXPECT_EQ(s.find("nodeDbVersion"), nullptr);
  EXPECT_EQ(s.find("schemaVersion"), nullptr);
  // baseDir is the folder holding the config path, here the temporary folder itself.
  EXPECT_EQ(s.baseDir, dir_.path());
}

TEST_F(ConfigTest, FileAndEnvironmentPrecedence) {
  struct Case {
    const char* label;
    const char* file;
    std::map<std::string, std::string> env;
    const char* key;
    const char* expected;  // serialized JSON
  } cases[] = {
      {"empty text in the file keeps the default", R"({"controlHost":""})", {}, "controlHost", R"("localhost")"},
      {"null in the file keeps the default", R"({"controlHost":null})", {}, "controlHost", R"("localhost")"},
      {"false in the file is taken", R"({"tls":false,"tlsRejectUnauthorized":false})", {}, "tlsRejectUnauthorized",
       "false"},
      {"0 in the file is taken", R"({"proxy":{"port":0,"host":"p"}})", {}, "proxy.port", "0"},
      {"proxy with only host keeps the other keys", R"({"proxy":{"host":"p"}})", {}, "proxy.username", R"("")"},
      {"proxy with only host keeps verification", R"({"proxy":{"host":"p"}})", {}, "proxy.rejectUnauthorized",
       "true"},
      {"unknown key of the file is added", R"({"heartbeatIntervalMs":250})", {}, "heartbeatIntervalMs", "250"},
      {"wrong type reaches the record unchanged", R"({"controlPort":"abc"})", {}, "controlPort", R"("abc")"},
      {"environment wins over the file", R"({"controlHost":"file"})", {{"PYXANODE_CONTROL_HOST", "env"}},
       "controlHost", R"("env")"},
      {"empty environment variable changes nothing", R"({"controlHost":"file"})", {{"PYXANODE_CONTROL_HOST", ""}},
       "controlHost", R"("file")"},
      {"verification off only for 0", nullptr, {{"PYXANODE_TLS_REJECT_UNAUTHORIZED", "false"}},
       "tlsRejectUnauthorized", "true"},
      {"verification 0 turns it off", nullptr, {{"PYXANODE_TLS_REJECT_UNAUTHORIZED", "0"}}, "tlsRejectUnauthorized",
       "false"},
      {"proxy verification 0 turns it off", nullptr, {{"PYXANODE_PROXY_REJECT_UNAUTHORIZED", "0"}},
       "proxy.rejectUnauthorized", "false"},
      {"TRUE in capitals is false", R"({"tls":true})", {{"PYXANODE_TLS", "TRUE"}}, "tls", "false"},
      {"yes is false", nullptr, {{"PYXANODE_TLS", "yes"}}, "tls", "false"},
      {"1 is true", nullptr, {{"PYXANODE_LOCAL_ALLOW_INSECURE_HTTP", "1"}}, "localAllowInsecureHttp", "true"},
      {"port with trailing letter", nullptr, {{"PYXANODE_CONTROL_PORT", "4000x"}}, "controlPort", "4000"},
      {"nested integer", nullptr, {{"PYXANODE_DB_POOL_MAX", " 7"}}, "database.poolMax", "7"},
      {"migration role", nullptr, {{"PYXANODE_MIGRATION_DB_ROLE", "owner"}}, "migrationDatabase.role",
       R"("owner")"},
      {"secret from the environment", nullptr, {{"PYXANODE_SECRET", "s3cr3t-value"}}, "nodeSecret",
       R"("s3cr3t-value")"},
      {"link check interval by default", nullptr, {}, "linkCheckIntervalMs", "10000"},
      {"link limit by default", nullptr, {}, "linkDeadAfterMs", "30000"},
      {"link check interval from the environment", R"({"linkCheckIntervalMs":2000})",
       {{"PYXANODE_LINK_CHECK_INTERVAL_MS", "5000"}}, "linkCheckIntervalMs", "5000"},
      {"link limit from the environment", nullptr, {{"PYXANODE_LINK_DEAD_AFTER_MS", "45000"}}, "linkDeadAfterMs",
       "45000"},
      {"drain interval has no variable", nullptr, {{"PYXANODE_SHIFT_DRAIN_CHECK_INTERVAL_MS", "1"}},
       "shiftDrainCheckIntervalMs", "5000"},
      {"nodeVersion from the file wins over package.json", R"({"nodeVersion":"9.9"})", {}, "nodeVersion",
       R"("9.9")"},
      {"top level that is no object contributes nothing", R"([1,2])", {}, "controlPort", "4000"},
      {"runtimeState of the file is dropped", R"({"runtimeState":{"dataToken":"x"}})", {}, "runtimeState",
       "<absent>"},
  };
  // Each case runs against a fresh load, and the trace label names the case that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removing the file keeps a case whose file is nullptr from reading the previous case's file,
    // for example the "[1,2]" text left before the runtimeState case.
    std::filesystem::remove(dir_ / CONFIG_FILE_NAME);
    EXPECT_EQ(at(loadWith(c.file, c.env), c.key), c.expected);
  }
}

// Unlike "4000x", which reads as 4000, a leading letter yields a NaN double rather than a missing
// key. integer() then returns the caller's fallback.
TEST_F(ConfigTest, PortWithLeadingLetterIsNotANumber) {
  NodeSettings s = loadWith(nullptr, {{"PYXANODE_CONTROL_PORT", "x4000"}});
  const json::value* v = s.find("controlPort");
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->is_double());
  EXPECT_TRUE(std::isnan(v->get_double()));
  EXPECT_EQ(s.integer("controlPort", 4000), 4000);  // the user's fallback applies
}

// A byte-order mark before otherwise valid JSON counts as corrupt, the same as broken or truncated
// text.
TEST_F(ConfigTest, CorruptFileEndsTheStart) {
  struct Case {
    const char* label;
    std::string text;
  } cases[] = {
      {"not JSON", "{controlHost: x}"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"truncated", R"({"controlHost":"a")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(dir_ / CONFIG_FILE_NAME, c.text);
    // load must throw; reaching ADD_FAILURE means a corrupt file was accepted.
    try {
      loadWith(nullptr);
      ADD_FAILURE() << "no error";
    } catch (const ConfigError& e) {
      // rfind with position 0 matches only at the start, so this checks that the message begins
      // with the fixed prefix naming the file.
      EXPECT_EQ(std::string(e.what()).rfind("Файл настроек pyxa-node.config.json повреждён: ", 0), 0u) << e.what();
    }
  }
}

TEST_F(ConfigTest, NodeVersionFromPackageJson) {
  struct Case {
    const char* label;
    const char* package;  // nullptr: no file
    const char* expected;  // nullptr: start fails
  } cases[] = {
      {"version", R"({"version":"1.0.0"})", "1.0.0"},
      {"pyxaVersion wins", R"({"version":"1.0.0","pyxaVersion":"2.3.4"})", "2.3.4"},
      {"empty pyxaVersion falls back", R"({"version":"1.0.0","pyxaVersion":""})", "1.0.0"},
      {"number as text", R"({"version":7})", "7"},
      {"missing file", nullptr, nullptr},
      {"not JSON", "{version", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removing the file first makes the "missing file" case run with no package.json at all.
    std::filesystem::remove(dir_ / "package.json");
    if (c.package) writeFile(dir_ / "package.json", c.package);
    if (c.expected) {
      // Shows the order of the version fields: a non-empty pyxaVersion is taken before version,
      // and a numeric version comes back as text, so 7 becomes "7".
      EXPECT_EQ(loadWith(nullptr).text("nodeVersion"), c.expected);
    } else {
      EXPECT_THROW(loadWith(nullptr), ConfigError);
    }
  }
}

// With no argument the config lies beside the program. An absolute argument is kept as it is, and
// a relative one is joined onto the current working directory. package.json is looked for in the
// parent of the program's folder.
TEST(ConfigPath, ArgumentOrBesideTheProgram) {
  EXPECT_EQ(CONFIG_PATH(), pyxa::platform::programDir() / "pyxa-node.config.json");
  EXPECT_EQ(CONFIG_PATH("/etc/x.json"), std::filesystem::path("/etc/x.json"));
  EXPECT_EQ(CONFIG_PATH("rel/x.json"), std::filesystem::current_path() / "rel/x.json");
  EXPECT_EQ(packageJsonPath(), pyxa::platform::programDir().parent_path() / "package.json");
}

// resolvePath joins a relative path onto baseDir, so "logs/a.log" becomes
// /opt/pyxa/node/logs/a.log, and returns an absolute path unchanged.
TEST(ResolvePath, RelativeFromTheSettingsFolder) {
  NodeSettings s;
  s.baseDir = "/opt/pyxa/node";
  EXPECT_EQ(s.resolvePath("logs/a.log"), std::filesystem::path("/opt/pyxa/node/logs/a.log"));
  EXPECT_EQ(s.resolvePath("/var/a.log"), std::filesystem::path("/var/a.log"));
}

}  // namespace
