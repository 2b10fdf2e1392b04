// The shift service's settings: the merge of defaults, file and environment,
// the record read into ShiftSettings, and the pool's options.
#include "pyxa-shift/config.hpp"
#include "tests/support/test_env.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>

namespace json = boost::json;
using namespace pyxa::shift;
using pyxa::test::TempDir;
using pyxa::test::writeFile;

// load takes a lookup for environment variables instead of reading the process's own, so each case
// supplies its variables in a map. The cases show the merge: empty text and null in the file keep
// the default, nested groups merge member by member, unknown members stay, and non-boolean text
// stays text.
TEST(ShiftConfig, MergesFileAndEnvironment) {
  struct Case {
    const char* label;
    const char* file;  // nullptr: no file
    std::map<std::string, std::string> env;
    const char* key;
    const char* expected;  // JSON of the resulting value
  } cases[] = {
      {"defaults without file", nullptr, {}, "port", "3200"},
      {"default host", nullptr, {}, "host", "\"127.0.0.1\""},
      {"empty text keeps port", R"({"port": ""})", {}, "port", "3200"},
      {"null keeps port", R"({"port": null})", {}, "port", "3200"},
      {"text true is not boolean", R"({"allowInsecureHttp": "true"})", {}, "allowInsecureHttp", "\"true\""},
      {"database host only keeps port", R"({"database": {"host": "db"}})", {}, "database.port", "5432"},
      {"database host only keeps poolMax", R"({"database": {"host": "db"}})", {}, "database.poolMax", "5"},
      {"database host replaced", R"({"database": {"host": "db"}})", {}, "database.host", "\"db\""},
      {"false replaces", R"({"allowInsecureHttp": false})", {}, "allowInsecureHttp", "false"},
      {"unknown members kept", R"({"extra": {"a": 1}})", {}, "extra.a", "1"},
      {"env yes is false", R"({"allowInsecureHttp": true})", {{"PYXASHIFT_ALLOW_INSECURE_HTTP", "yes"}},
       "allowInsecureHttp", "false"},
      {"env TRUE is false", nullptr, {{"PYXASHIFT_ALLOW_INSECURE_HTTP", "TRUE"}}, "allowInsecureHttp", "false"},
      {"env 1 beats file false", R"({"allowInsecureHttp": false})", {{"PYXASHIFT_ALLOW_INSECURE_HTTP", "1"}},
       "allowInsecureHttp", "true"},
      {"env port leading digits", nullptr, {{"PYXASHIFT_PORT", "443abc"}}, "port", "443"},
      {"empty env password ignored", R"({"database": {"password": "file-pw"}})", {{"PYXASHIFT_DB_PASSWORD", ""}},
       "database.password", "\"file-pw\""},
      {"env db port", nullptr, {{"PYXASHIFT_DB_PORT", " 5433"}}, "database.port", "5433"},
      {"env pfx path", nullptr, {{"PYXASHIFT_TLS_PFX", "a.pfx"}}, "tls.pfxPath", "\"a.pfx\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a fresh directory, so a file from one case never reaches the next. When file
    // is nullptr the path is passed with nothing there, and the defaults stand.
    TempDir dir;
    auto file = dir / "pyxa-shift.config.json";
    if (c.file) writeFile(file, c.file);
    // The environment rules the cases fix: PYXASHIFT_ALLOW_INSECURE_HTTP is true only for "1" and
    // false for anything else, even over a file's true. Ports take their leading digits after
    // blanks, so "443abc" gives 443. An empty password variable leaves the file's value.
    auto env = c.env;
    json::object record = load(file, [&env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    // The key is a dotted path into nested objects, as in database.port. A null result means the
    // key is absent, and the ASSERT then ends the test.
    const json::value* v = pyxa::settings::find(record, c.key);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(json::serialize(*v), c.expected);
  }
}

// The file starts with a UTF-8 byte order mark, and load refuses it with FileError instead of
// skipping it.
TEST(ShiftConfig, DamagedFileThrows) {
  TempDir dir;
  auto file = dir / "pyxa-shift.config.json";
  writeFile(file, "\xEF\xBB\xBF{\"port\": 1}");
  EXPECT_THROW(load(file, [](const char*) { return std::nullopt; }), pyxa::settings::FileError);
}

// The record as the service reads it once at start, each key with its fallback.
TEST(ShiftConfig, SettingsReadFromTheRecord) {
  // fromRecord turns keys into typed fields with fallbacks. An empty or non-text host gives
  // 127.0.0.1. port is set only for whole numbers or digit text from 0 to 65535, otherwise it is
  // nullopt, while portShown keeps the raw value. allowInsecureHttp needs a JSON true. The lock
  // numbers accept whole numbers or digit text, else 5.
  struct Case {
    const char* label;
    const char* record;  // merged over the defaults
    const char* host;
    std::optional<unsigned short> port;
    const char* portShown;  // nullptr: not compared
    bool insecure;
    std::int64_t maxFailed, lockBase;
  } cases[] = {
      {"defaults", "{}", "127.0.0.1", 3200, "3200", false, 5, 5},
      {"empty host is the default", R"({"host":""})", "127.0.0.1", 3200, "3200", false, 5, 5},
      {"host that is no text", R"({"host":7})", "127.0.0.1", 3200, "3200", false, 5, 5},
      {"port as digits", R"({"port":"443"})", "127.0.0.1", 443, "443", false, 5, 5},
      {"port 0 asks the system", R"({"port":0})", "127.0.0.1", 0, "0", false, 5, 5},
      {"port out of range", R"({"port":70000})", "127.0.0.1", std::nullopt, "70000", false, 5, 5},
      {"port of letters", R"({"port":"abc"})", "127.0.0.1", std::nullopt, "abc", false, 5, 5},
      {"port fraction", R"({"port":80.5})", "127.0.0.1", std::nullopt, nullptr, false, 5, 5},
      {"text true is not plain HTTP", R"({"allowInsecureHttp":"true"})", "127.0.0.1", 3200, "3200", false, 5, 5},
      {"boolean true is", R"({"allowInsecureHttp":true})", "127.0.0.1", 3200, "3200", true, 5, 5},
      {"lock numbers as text", R"({"maxFailedAttempts":"3","lockBaseSeconds":"2"})", "127.0.0.1", 3200, "3200", false,
       3, 2},
      {"lock numbers that are none", R"({"maxFailedAttempts":"x","lockBaseSeconds":1.5})", "127.0.0.1", 3200, "3200",
       false, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The case is merged over defaults() first, so keys a case leaves out keep their default
    // values.
    json::value record = pyxa::settings::deepMerge(defaults(), json::parse(c.record));
    const ShiftSettings s = ShiftSettings::fromRecord(record.as_object());
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    // The text form of a fraction is not compared.
    if (c.portShown) {
      EXPECT_EQ(s.portShown, c.portShown);
    }
    EXPECT_EQ(s.allowInsecureHttp, c.insecure);
    EXPECT_EQ(s.lock.maxFailedAttempts, c.maxFailed);
    EXPECT_EQ(s.lock.lockBaseSeconds, c.lockBase);
  }
  // A NaN port shows as "NaN". A missing port shows as "undefined" and gives no port.
  json::object nan = defaults();
  nan["port"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ShiftSettings::fromRecord(nan).portShown, "NaN");
  json::object absent = defaults();
  absent.erase("port");
  EXPECT_EQ(ShiftSettings::fromRecord(absent).portShown, "undefined");
  EXPECT_EQ(ShiftSettings::fromRecord(absent).port, std::nullopt);
}

// poolOptions reads the database group. A poolMax of 0 or a missing poolMax becomes 10. port is
// passed on as text just as written, with 5432 when absent. The idle and connect timeouts come out
// as 30 and 10 seconds.
TEST(ShiftConfig, PoolOptions) {
  struct Case {
    const char* label;
    const char* group;
    std::size_t max;
    const char* port;
  } cases[] = {
      {"poolMax 0 means 10", R"({"poolMax": 0, "port": 5432})", 10, "5432"},
      {"poolMax missing means 10", R"({})", 10, "5432"},
      {"poolMax kept", R"({"poolMax": 7, "port": 6000})", 7, "6000"},
      {"port without digits fails every connect", R"({"port": "abc"})", 10, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    pyxa::pg::PoolOptions o = poolOptions(json::parse(c.group).as_object());
    EXPECT_EQ(o.max, c.max);
    EXPECT_EQ(o.connect.port, c.port);
    EXPECT_EQ(o.idleTimeout, std::chrono::milliseconds(30000));
    EXPECT_EQ(o.connect.timeout, std::chrono::milliseconds(10000));
  }
  json::object nan{{"port", std::numeric_limits<double>::quiet_NaN()}};
  EXPECT_EQ(poolOptions(nan).connect.port, "NaN");
}
