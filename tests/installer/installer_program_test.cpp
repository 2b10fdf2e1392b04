// The built pyxa-installer itself, with its real embedded archive, run with
// stand-in Windows tools and ProgramFiles/ProgramData in a temp folder.
#include "tests/installer/fixtures.hpp"
#include "tests/support/pg_cluster.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

namespace pyxa::installer {
namespace {

namespace fs = std::filesystem;
using pyxa::test::readFile;
using pyxa::test::TempDir;
using pyxa::test::writeFile;

class InstallerProgram : public ::testing::Test {
 protected:
  InstallerProgram() : tools_(dir_.path()) {
    env_ = tools_.happyEnvironment();
    env_.emplace_back("ProgramFiles", (dir_ / "pf").string());
    env_.emplace_back("ProgramData", (dir_ / "pd").string());
    writeFile(dir_ / "pd" / "Pyxa" / "pyxa.config.json",
              R"({"factory":{"code":"TEST"},"database":{"name":"pyxa_test","user":"postgres"}})");
  }

  fs::path install() const { return dir_ / "pf" / "Pyxa" / "Factory"; }

  // Runs the installer through the shell so that its standard input can be
  // shaped: `input` is a shell command whose output is piped in, or empty
  // for a closed input.
  platform::ProcessResult run(const std::string& input = {}) {
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    const std::string installer = (pyxa::test::binDir() / "pyxa-installer").string();
    spec.args = {"-c", input.empty() ? "exec \"$0\" </dev/null" : "(" + input + ") | \"$0\"", installer};
    spec.env = env_;
    spec.workingDir = dir_.path();
    platform::ProcessResult result;
    EXPECT_FALSE(platform::run(spec, result));
    return result;
  }

  TempDir dir_;
  test::WindowsTools tools_;
  std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(InstallerProgram, InstallsItsArchiveInTheInstalledLayout) {
  // A database for the role tool of the archive, reached as in a factory:
  // the main application's settings name it and its administrator.
  pyxa::test::PgCluster cluster;
  cluster.createDatabase("pyxa_test", pyxa::test::fixture("schema.sql"));
  writeFile(dir_ / "pd" / "Pyxa" / "pyxa.config.json",
            R"({"factory":{"code":"TEST"},"database":{"host":"127.0.0.1","port":)" + std::to_string(cluster.port()) +
                R"(,"name":"pyxa_test","user":"postgres"}})");
  const auto result = run();
  EXPECT_EQ(result.exitCode, 0) << result.output;
  const std::string rule(76, '=');
  EXPECT_TRUE(result.output.starts_with(rule + "\n PYXA — УСТАНОВКА\n Версия: Pyxa_309\n")) << result.output;
  EXPECT_NE(result.output.find("\n Pyxa Node:  RUNNING\n Pyxa Shift: RUNNING\n"), std::string::npos);

  // Every program the build makes lands where the services expect it, byte
  // for byte and executable; the data files beside them.
  const fs::path bin = pyxa::test::binDir();
  const std::pair<const char*, const char*> programs[] = {
      {"PyxaService", "PyxaService"},           {"db-auto-setup", "db-auto-setup"},
      {"db-check", "db-check"},                 {"pyxa-node/pyxa-node", "pyxa-node"},
      {"pyxa-shift/pyxa-shift", "pyxa-shift"},
  };
  for (const auto& [installed, built] : programs) {
    SCOPED_TRACE(installed);
    if (!fs::exists(bin / built)) continue;  // not built by this tree
    EXPECT_EQ(readFile(install() / installed), readFile(bin / built));
    struct stat st{};
    ASSERT_EQ(::stat((install() / installed).c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0100, 0u);
  }
  EXPECT_NE(readFile(install() / "package.json").find("\"version\": \"1.0.0\""), std::string::npos);
  EXPECT_EQ(readFile(install() / "pyxa.ico").substr(0, 4), std::string("\0\0\1\0", 4));
  EXPECT_NE(readFile(install() / "NOTICES.txt").find("OpenSSL"), std::string::npos);
  if (fs::exists(pyxa::test::sourceDir() / "pyxa-shift" / "public" / "index.html")) {
    // Its content is proven by the manifest below; the page may be edited
    // after the build, so it is not compared with the source.
    EXPECT_NE(readFile(install() / "pyxa-shift" / "public" / "index.html").find("<html"), std::string::npos);
  }
  // The manifest lists every other file; besides them the folder holds only
  // the two settings files the installer writes.
  const std::string manifest = readFile(install() / "payload-manifest.sha256");
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(install())) {
    if (!e.is_regular_file()) continue;
    const std::string name = fs::relative(e.path(), install()).string();
    if (name == "payload-manifest.sha256" || name.ends_with(".config.json")) continue;
    ++files;
    EXPECT_NE(manifest.find(test::sha256Hex(readFile(e.path())) + "  " + name + "\n"), std::string::npos) << name;
  }
  EXPECT_EQ(static_cast<std::size_t>(std::count(manifest.begin(), manifest.end(), '\n')), files);

  // The roles exist with the passwords that went into the settings files.
  const auto node = boost::json::parse(readFile(install() / "pyxa-node" / "pyxa-node.config.json"));
  const std::string appPassword(node.at_pointer("/database/password").as_string());
  EXPECT_EQ(node.at_pointer("/database/user").as_string(), "pyxa_app");
  EXPECT_EQ(appPassword.size(), 40u);
  const auto shift = boost::json::parse(readFile(install() / "pyxa-shift" / "pyxa-shift.config.json"));
  EXPECT_EQ(shift.at_pointer("/database/password").as_string(), appPassword);
  EXPECT_EQ(cluster.psql("pyxa_test", "SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles WHERE rolname "
                                      "LIKE 'pyxa%'"),
            "pyxa_app,pyxa_migrator,pyxa_schema_owner\n");
}

TEST_F(InstallerProgram, FatalWaitsForEnterOrTheEndOfInput) {
  env_.emplace_back("PYXA_PS_ADMIN_OUTPUT", "False");  // later entries win
  env_.emplace_back("PYXA_PS_RUNAS_EXIT", "1");
  const std::string expected =
      "\nОШИБКА [Права администратора]: exit status 1\n"
      "Установка остановлена. Тестовая база Pyxa не удалялась.\nНажмите Enter.\n";
  struct Case {
    const char* label;
    std::string input;
    long minMs;
  };
  const Case cases[] = {
      {"closed input ends the wait at once", "", 0},
      {"Enter after a second", "sleep 1; echo", 900},
      {"end of input after a second", "sleep 1", 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto started = std::chrono::steady_clock::now();
    const auto result = run(c.input);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, expected);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, 10000);
  }
}

TEST_F(InstallerProgram, HandsOverToTheElevatedCopy) {
  env_.emplace_back("PYXA_PS_ADMIN_OUTPUT", "False");
  const auto result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "");
  const auto calls = tools_.calls("powershell.exe");
  ASSERT_EQ(calls.size(), 2u);
  const std::string installer = fs::canonical(pyxa::test::binDir() / "pyxa-installer").string();
  EXPECT_EQ(calls[1][2], "Start-Process -FilePath '" + installer + "' -Verb RunAs");
  EXPECT_FALSE(fs::exists(install()));
}

}  // namespace
}  // namespace pyxa::installer
