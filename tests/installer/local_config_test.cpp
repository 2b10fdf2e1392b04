/*
 * Checks how the local config is found, parsed, loaded and guarded. parseLocalConfig merges one
 * JSON text into a record the caller keeps, so feeding several files layers later values over
 * earlier ones. loadLocalPyxaConfig walks the candidate paths in order with one shared record and
 * reports the file after which that record became usable, then fills in defaults for host and
 * port. testInstallationGuard compares the factory code and database name, trimmed and without
 * regard to case, with fixed expected values.
 */
#include "installer/local_config.hpp"

#include "tests/installer/fixtures.hpp"

#include <gtest/gtest.h>

namespace pyxa::installer {
namespace {

namespace fs = std::filesystem;
using pyxa::test::TempDir;
using pyxa::test::writeFile;

TEST(LocalConfig, Candidates) {
  // The first candidate is a fixed absolute path, the second joins the ProgramData argument with a
  // fixed subfolder, and the third sits in the parent folder of the installer's own path, /opt/kit
  // here.
  EXPECT_EQ(localConfigCandidates("/srv/pd", "/opt/kit/pyxa-installer"),
            (std::vector<std::string>{"/Pyxa_prod/pyxa.config.json", "/srv/pd/Pyxa/pyxa.config.json",
                                      "/opt/kit/pyxa.config.json"}));
  // Without ProgramData the second is relative; without a known own path
  // there is no third.
  EXPECT_EQ(localConfigCandidates(std::nullopt, std::nullopt),
            (std::vector<std::string>{"/Pyxa_prod/pyxa.config.json", "Pyxa/pyxa.config.json"}));
  // An empty ProgramData is treated like an absent one and gives the same relative second entry.
  EXPECT_EQ(localConfigCandidates("", std::nullopt)[1], "Pyxa/pyxa.config.json");
}

TEST(LocalConfig, ParsesKeysWithoutRegardToCase) {
  LocalPyxaConfig config;
  // Keys match in any letter case at both levels, and unknown keys, arrays and sections are
  // ignored. String values are stored untrimmed, as the spaces kept around the name show.
  EXPECT_TRUE(parseLocalConfig(R"({"Factory":{"CODE":"TEST","Name":"Завод"},"DATABASE":{"Host":"db","PORT":6543,
      "NAME":" pyxa_test ","user":"admin","Password":"","extra":[1]},"other":{"x":1}})",
                               config));
  EXPECT_EQ(config.Factory.Code, "TEST");
  EXPECT_EQ(config.Factory.Name, "Завод");
  EXPECT_EQ(config.Database.Host, "db");
  EXPECT_EQ(config.Database.Port, 6543);
  EXPECT_EQ(config.Database.Name, " pyxa_test ");
  EXPECT_EQ(config.Database.User, "admin");
  EXPECT_EQ(config.Database.Password, "");

  // null leaves a field; a later file overwrites only what it holds.
  EXPECT_TRUE(parseLocalConfig(R"({"database":{"host":null,"password":"secret"},"factory":null})", config));
  EXPECT_EQ(config.Database.Host, "db");
  EXPECT_EQ(config.Database.Password, "secret");
  // A null section is skipped like a null field, so the factory code from the first call survives.
  EXPECT_EQ(config.Factory.Code, "TEST");
}

TEST(LocalConfig, WrongTypesAreSkippedAndReported) {
  // Each case runs on a fresh record: clean is the expected return value, and name and port are
  // what the record holds afterwards.
  struct Case {
    const char* label;
    const char* json;
    bool clean;
    const char* name;  // the database name stored afterwards
    long long port;
  };
  // Port accepts only JSON integers that fit in long long. Quoted digits, a fraction, an exponent
  // and 9223372036854775808, one above the long long maximum, are each skipped and make the call
  // return false, while sibling fields are still stored. -1 is in range and taken as is. A
  // top-level null returns true with nothing stored, but an array returns false.
  const Case cases[] = {
      {"port as text", R"({"database":{"port":"5432","name":"n"}})", false, "n", 0},
      {"port with fraction", R"({"database":{"port":5432.0,"name":"n"}})", false, "n", 0},
      {"port as exponent", R"({"database":{"port":1e3,"name":"n"}})", false, "n", 0},
      {"port too large", R"({"database":{"port":9223372036854775808,"name":"n"}})", false, "n", 0},
      {"negative port", R"({"database":{"port":-1,"name":"n"}})", true, "n", -1},
      {"name as number", R"({"database":{"name":5,"port":1}})", false, "", 1},
      {"database as text", R"({"database":"x","factory":{"code":"c"}})", false, "", 0},
      {"top level array", R"([1,2])", false, "", 0},
      {"top level null", R"(null)", true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LocalPyxaConfig config;
    EXPECT_EQ(parseLocalConfig(c.json, config), c.clean);
    EXPECT_EQ(config.Database.Name, c.name);
    EXPECT_EQ(config.Database.Port, c.port);
  }
  // Input that fails to parse as a whole leaves the record untouched, unlike a wrong field type: a
  // truncated object, text led by a byte-order mark, an empty string, and trailing text after the
  // object.
  LocalPyxaConfig config;
  config.Database.Name = "kept";
  for (const char* bad : {"{", "\xEF\xBB\xBF{\"database\":{\"name\":\"x\"}}", "", "{\"database\":{}} x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseLocalConfig(bad, config));
    EXPECT_EQ(config.Database.Name, "kept");
  }
}

// Three candidate files in a temp folder; an absent text means no file.
class Loading : public ::testing::Test {
 protected:
  // Writes each present text to <tmp>/<index>/ and lists every index's path whether or not a file
  // was written. It loads into the shared loaded_, so a test can inspect the chosen path and the
  // merged record.
  Error load(const std::vector<std::optional<std::string>>& texts) {
    std::vector<std::string> candidates;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const fs::path file = dir_ / std::to_string(i) / "pyxa.config.json";
      if (texts[i]) writeFile(file, *texts[i]);
      candidates.push_back(file.string());
    }
    return loadLocalPyxaConfig(candidates, loaded_);
  }
  std::string candidate(int i) const { return (dir_ / std::to_string(i) / "pyxa.config.json").string(); }

  TempDir dir_;
  LoadedConfig loaded_;
};

TEST_F(Loading, CandidateRules) {
  const std::string full = R"({"factory":{"code":"TEST"},"database":{"name":"pyxa_test","user":"u"}})";
  const std::string withMark = std::string("\xEF\xBB\xBF").append(full);
  struct Case {
    const char* label;
    std::vector<std::optional<std::string>> texts;
    int taken;  // -1: none
    const char* name;
    const char* user;
  };
  // A candidate is taken once the merged record holds both a name and a user and that file parsed
  // without error. Values carry forward, so in the fourth case the third file supplies only the
  // user yet is the path reported. A file with a wrong-typed field is never taken itself, and
  // broken JSON or a byte-order mark adds nothing.
  const Case cases[] = {
      {"first complete file", {full, R"({"database":{"name":"other","user":"x"}})"}, 0, "pyxa_test", "u"},
      {"missing files are skipped", {std::nullopt, std::nullopt, full}, 2, "pyxa_test", "u"},
      {"no user: passed over", {R"({"database":{"name":"a","password":"p"}})", std::nullopt}, -1, "", ""},
      {"user from the third, name from the first",
       {R"({"database":{"name":"first"}})", std::nullopt, R"({"database":{"user":"third"}})"}, 2, "first", "third"},
      {"byte-order mark: passed over", {withMark, R"({"database":{"user":"u2"}})"}, -1, "", ""},
      {"wrong type keeps what it stored for later files",
       {R"({"database":{"port":"5432","name":"kept","user":"kept"}})", R"({"factory":{"code":"TEST"}})"}, 1, "kept",
       "kept"},
      {"wrong type alone is never taken", {R"({"database":{"port":"5432","name":"n","user":"u"}})"}, -1, "", ""},
      {"broken JSON does not touch the record",
       {R"({"database":{"name":"n1"}})", R"({"database":{"name":"n2","user":)", R"({"database":{"user":"u"}})"}, 2,
       "n1", "u"},
      {"nothing anywhere", {std::nullopt, std::nullopt, std::nullopt}, -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The temp folder is rebuilt for each case, so files from an earlier case cannot be found by a
    // later one.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    const Error error = load(c.texts);
    if (c.taken < 0) {
      // Whatever the reason each file was passed over, the loader returns this one message.
      EXPECT_EQ(error, "не найден локальный pyxa.config.json тестовой установки");
      continue;
    }
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(loaded_.path, candidate(c.taken));
    EXPECT_EQ(loaded_.config.Database.Name, c.name);
    EXPECT_EQ(loaded_.config.Database.User, c.user);
  }
}

TEST_F(Loading, DefaultsForHostAndPort) {
  // Host and port fall back to localhost and 5432 when absent, and also when given as an empty
  // string or 0. The password stays empty and gets no default.
  ASSERT_EQ(load({R"({"database":{"name":"pyxa_test","user":"u","password":""}})"}), std::nullopt);
  EXPECT_EQ(loaded_.config.Database.Host, "localhost");
  EXPECT_EQ(loaded_.config.Database.Port, 5432);
  EXPECT_EQ(loaded_.config.Database.Password, "");
  ASSERT_EQ(load({R"({"database":{"host":"","port":0,"name":"x","user":"u"}})"}), std::nullopt);
  EXPECT_EQ(loaded_.config.Database.Host, "localhost");
  EXPECT_EQ(loaded_.config.Database.Port, 5432);
  // Explicit non-empty values pass through unchanged.
  ASSERT_EQ(load({R"({"database":{"host":"10.0.0.5","port":5433,"name":"x","user":"u"}})"}), std::nullopt);
  EXPECT_EQ(loaded_.config.Database.Host, "10.0.0.5");
  EXPECT_EQ(loaded_.config.Database.Port, 5433);
}

TEST(LocalConfig, TestInstallationGuard) {
  struct Case {
    const char* code;
    const char* name;
    const char* error;  // nullptr: passes
  };
  // Both values are compared after trimming spaces, tabs and CR LF and ignoring letter case. A
  // failure message prints the name and then the code exactly as stored, spaces included. TEST1
  // fails, so no prefix match is made.
  const Case cases[] = {
      {"TEST", "pyxa_test", nullptr},
      {" test ", "PYXA_TEST", nullptr},
      {"\tTeSt\n", " pyxa_test\r\n", nullptr},
      {"PROD", "pyxa_test", "ожидалась база pyxa_test / завод TEST; найдено pyxa_test / PROD"},
      {"TEST", " pyxa_prod ", "ожидалась база pyxa_test / завод TEST; найдено  pyxa_prod  / TEST"},
      {"", "", "ожидалась база pyxa_test / завод TEST; найдено  / "},
      {"TEST1", "pyxa_test", "ожидалась база pyxa_test / завод TEST; найдено pyxa_test / TEST1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + "|" + c.name);
    LocalPyxaConfig config;
    config.Factory.Code = c.code;
    config.Database.Name = c.name;
    const Error error = testInstallationGuard(config);
    if (c.error) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_EQ(error, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace pyxa::installer
