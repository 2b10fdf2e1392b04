// The built pyxa-installer itself, with its real embedded archive, run with
// stand-in Windows tools and ProgramFiles/ProgramData in a temp folder.
#include "installer/driver.hpp"
#include "tests/installer/fixtures.hpp"
#include "tests/support/pg_cluster.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

namespace pyxa::installer {
namespace {

namespace fs = std::filesystem;
using pyxa::test::readFile;
using pyxa::test::TempDir;
using pyxa::test::writeFile;

// Each test gets its own temp folder. tools_ is built from dir_.path(), which works because dir_
// is declared before tools_ and so is constructed first.
class InstallerProgram : public ::testing::Test {
 protected:
  InstallerProgram() : tools_(dir_.path()) {
    env_ = tools_.happyEnvironment();
    // ProgramFiles and ProgramData both point inside the temp folder, so the install folder and
    // the settings file live there.
    env_.emplace_back("ProgramFiles", (dir_ / "pf").string());
    env_.emplace_back("ProgramData", (dir_ / "pd").string());
    // Settings without a host or port, enough for tests that stop before the database; tests that
    // need the database rewrite this file.
    writeFile(dir_ / "pd" / "Pyxa" / "pyxa.config.json",
              R"({"factory":{"code":"TEST"},"database":{"name":"pyxa_test","user":"postgres"}})");
    // A browser at the Edge path under this ProgramFiles that logs to browserLog().
    tools_.addBrowser(dir_ / "pf" / "Microsoft" / "Edge" / "Application" / "msedge.exe");
  }

  fs::path install() const { return dir_ / "pf" / "Pyxa" / "Factory"; }

  // Runs the installer through the shell so that its standard input can be
  // shaped: `input` is a shell command whose output is piped in, or empty
  // for a closed input.
  platform::ProcessResult run(const std::string& input = {}, const std::string& argument = {}) {
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    const std::string installer = (pyxa::test::binDir() / "pyxa-installer").string();
    // sh receives the installer path as $0 and argument as $1. Because $1 is unquoted, an empty
    // argument vanishes and the installer gets no arguments. With input empty, </dev/null gives an
    // immediate end of input; otherwise the subshell's output is piped in.
    spec.args = {"-c", input.empty() ? "exec \"$0\" $1 </dev/null" : "(" + input + ") | \"$0\" $1", installer,
                 argument};
    spec.env = env_;
    spec.workingDir = dir_.path();
    platform::ProcessResult result;
    // The call must return false; the installer's exit code and output come back in result for the
    // caller to check.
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
  // The schema fixture is loaded first, and the settings then carry this cluster's port so the
  // installer reaches it.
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
    // 0100 is the owner's execute bit, so each program must be runnable as well as equal in bytes.
    EXPECT_NE(st.st_mode & 0100, 0u);
  }
  EXPECT_NE(readFile(install() / "package.json").find("\"version\": \"1.0.0\""), std::string::npos);
  // These are the first four bytes of an ICO file: a zero reserved word, then type 1.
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
  // files counts every regular file except the manifest and the two *.config.json files. Each one
  // must appear as a manifest line with its own hash and relative path.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(install())) {
    if (!e.is_regular_file()) continue;
    const std::string name = fs::relative(e.path(), install()).string();
    if (name == "payload-manifest.sha256" || name.ends_with(".config.json")) continue;
    ++files;
    EXPECT_NE(manifest.find(test::sha256Hex(readFile(e.path())) + "  " + name + "\n"), std::string::npos) << name;
  }
  // Every counted file was found above, so an equal line count means the manifest names no file
  // beyond them.
  EXPECT_EQ(static_cast<std::size_t>(std::count(manifest.begin(), manifest.end(), '\n')), files);

  // The roles exist with the passwords that went into the settings files.
  const auto node = boost::json::parse(readFile(install() / "pyxa-node" / "pyxa-node.config.json"));
  const std::string appPassword(node.at_pointer("/database/password").as_string());
  EXPECT_EQ(node.at_pointer("/database/user").as_string(), "pyxa_app");
  // The generated password is 40 characters, and both settings files carry the same one.
  EXPECT_EQ(appPassword.size(), 40u);
  const auto shift = boost::json::parse(readFile(install() / "pyxa-shift" / "pyxa-shift.config.json"));
  EXPECT_EQ(shift.at_pointer("/database/password").as_string(), appPassword);
  // The roles are aggregated sorted by name: exactly these three start with pyxa, and psql's
  // output ends with a line feed.
  EXPECT_EQ(cluster.psql("pyxa_test", "SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles WHERE rolname "
                                      "LIKE 'pyxa%'"),
            "pyxa_app,pyxa_migrator,pyxa_schema_owner\n");
}

TEST_F(InstallerProgram, FatalWaitsForEnterOrTheEndOfInput) {
  env_.emplace_back("PYXA_TEST_ADMIN", "0");  // later entries win
  // The elevation request fails too, so the run ends in the administrator-rights fatal error,
  // whose message ends by asking for Enter.
  env_.emplace_back("PYXA_PS_RUNAS_EXIT", "1");
  const std::string expected =
      "\nОШИБКА [Права администратора]: exit status 1\n"
      "Установка остановлена. Тестовая база Pyxa не удалялась.\nНажмите Enter.\n";
  struct Case {
    const char* label;
    std::string input;
    long minMs;
  };
  // minMs is the least run time. Piped commands keep input open for about a second (900 ms leaves
  // some margin), while closed input lets the installer end at once. Every case must finish under
  // 10 s.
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
    EXPECT_EQ(result.exitCode, kExitAdminRights);
    // The console text is the same however the wait ended.
    EXPECT_EQ(result.output, expected);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, 10000);
  }
}

TEST_F(InstallerProgram, HandsOverToTheElevatedCopyOnce) {
  env_.emplace_back("PYXA_TEST_ADMIN", "0");
  // Without admin rights and with Start-Process succeeding, this first copy prints nothing, exits
  // 0 and installs nothing.
  auto result = run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "");
  const auto calls = tools_.calls("powershell.exe");
  ASSERT_EQ(calls.size(), 1u);
  const std::string installer = fs::canonical(pyxa::test::binDir() / "pyxa-installer").string();
  // The third recorded argument is the script, which must name the canonical installer path and
  // pass --elevated.
  EXPECT_EQ(calls[0][2], "Start-Process -FilePath '" + installer + "' -ArgumentList '--elevated' -Verb RunAs");
  EXPECT_FALSE(fs::exists(install()));

  // The copy gets the marker; without the rights it stops, and starts no
  // copy of its own.
  result = run({}, "--elevated");
  EXPECT_EQ(result.exitCode, kExitAdminRights);
  EXPECT_EQ(result.output,
            "\nОШИБКА [Права администратора]: копия установщика, запущенная с правами администратора, их не получила\n"
            "Установка остановлена. Тестовая база Pyxa не удалялась.\nНажмите Enter.\n");
  // The log was not cleared between the runs, so a count still at one shows the elevated copy made
  // no powershell.exe call.
  EXPECT_EQ(tools_.calls("powershell.exe").size(), 1u);
}

// The whole installer against a throwaway cluster, with every Windows tool
// a stand-in: the real role tool of its archive, a real certificate from
// the PowerShell stand-in, services whose states the sc.exe stand-in keeps.
class WholeRun : public InstallerProgram {
 protected:
  // One cluster serves every WholeRun test. It is created once before the first test, deleted
  // after the last, and shared through the static pointer.
  static void SetUpTestSuite() {
    cluster_ = new pyxa::test::PgCluster();
    cluster_->createDatabase("pyxa_test", pyxa::test::fixture("schema.sql"));
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  // Points the settings at the shared cluster, replacing the file InstallerProgram wrote.
  WholeRun() {
    writeFile(dir_ / "pd" / "Pyxa" / "pyxa.config.json",
              R"({"factory":{"code":"TEST"},"database":{"host":"127.0.0.1","port":)" +
                  std::to_string(cluster_->port()) + R"(,"name":"pyxa_test","user":"postgres"}})");
    // The summary's states come from what the sc.exe stand-in recorded.
    env_.emplace_back("PYXA_SC_QUERY_PyxaNode", "");
    // These empty values come after the happy ones, so `sc query` sees an empty variable and
    // prints the service's state file instead.
    env_.emplace_back("PYXA_SC_QUERY_PyxaShift", "");
    // The per-stage timing lines this turns on are read from standard error by the stage test.
    env_.emplace_back("PYXA_INSTALLER_TIMING", "1");
  }

  struct Run {
    int exitCode = -1;
    std::string out;
    std::string err;  // the per-stage times
  };
  // The installer with a closed standard input, its two streams apart.
  Run runApart(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    // sh gets the installer as $0 and the stderr file as $1. Standard error goes to that file, so
    // result.output holds standard output alone.
    spec.args = {"-c", "exec \"$0\" </dev/null 2>\"$1\"", (pyxa::test::binDir() / "pyxa-installer").string(),
                 (dir_ / "stderr.txt").string()};
    spec.env = env_;
    // extra goes after env_, so its entries override the fixture's.
    spec.env.insert(spec.env.end(), extra.begin(), extra.end());
    spec.workingDir = dir_.path();
    platform::ProcessResult result;
    EXPECT_FALSE(platform::run(spec, result));
    return {result.exitCode, result.output, readFile(dir_ / "stderr.txt")};
  }

  // The banner the installer prints before any stage, ending with the settings file it found.
  std::string head() const {
    const std::string rule(76, '=');
    return rule + "\n PYXA — УСТАНОВКА\n Версия: Pyxa_309\n"
                  " Никаких кодов подключения и технических настроек вводить не нужно.\n" +
           rule + "\nНайдена тестовая база: pyxa_test\nНастройки: " + (dir_ / "pd" / "Pyxa" / "pyxa.config.json").string() +
           "\n";
  }

  // db-check of the install folder with both logins of the node agent's file.
  std::string dbCheck(const boost::json::value& node) {
    // Only the ten PYXA_APP_* and PYXA_MIG_* variables reach db-check. Each group's port must be
    // an integer in the JSON.
    std::vector<std::pair<std::string, std::string>> env;
    for (const auto& [prefix, group] : {std::pair{"PYXA_APP", "/database"}, std::pair{"PYXA_MIG", "/migrationDatabase"}}) {
      const auto& g = node.at_pointer(group).as_object();
      env.emplace_back(std::string(prefix) + "_HOST", std::string(g.at("host").as_string()));
      env.emplace_back(std::string(prefix) + "_PORT", std::to_string(g.at("port").as_int64()));
      env.emplace_back(std::string(prefix) + "_NAME", std::string(g.at("name").as_string()));
      env.emplace_back(std::string(prefix) + "_USER", std::string(g.at("user").as_string()));
      env.emplace_back(std::string(prefix) + "_PASSWORD", std::string(g.at("password").as_string()));
    }
    platform::ProcessSpec spec;
    spec.program = install() / "db-check";
    spec.env = env;
    platform::ProcessResult result;
    EXPECT_FALSE(platform::run(spec, result));
    // Exit code and output are joined into one string, such as "0 {...}\n", so a single comparison
    // checks both.
    return std::to_string(result.exitCode) + " " + result.output;
  }

  static pyxa::test::PgCluster* cluster_;
};
pyxa::test::PgCluster* WholeRun::cluster_ = nullptr;

// The settings files as the installer must write them, with this run's
// secrets filled in.
std::string nodeFileText(const std::string& appPassword, const std::string& migPassword, const std::string& pass,
                         const std::string& pfx, const std::string& logFile, int port) {
  // Keys are in alphabetical order with a two-space indent and a final "\r\n". The central address
  // and node secret come from buildSettings(); the passwords, pass phrase, paths and port come
  // from this run.
  const BuildSettings build = buildSettings();
  const std::string p = std::to_string(port);
  return "{\n"
         "  \"controlHost\": \"" + build.centralAddress + "\",\n"
         "  \"controlPort\": 80,\n"
         "  \"dataHost\": \"" + build.centralAddress + "\",\n"
         "  \"dataPort\": 80,\n"
         "  \"database\": {\n"
         "    \"host\": \"127.0.0.1\",\n"
         "    \"name\": \"pyxa_test\",\n"
         "    \"password\": \"" + appPassword + "\",\n"
         "    \"poolMax\": 10,\n"
         "    \"port\": " + p + ",\n"
         "    \"user\": \"pyxa_app\"\n"
         "  },\n"
         "  \"localAllowInsecureHttp\": false,\n"
         "  \"localHttpPort\": 3100,\n"
         "  \"localListenHost\": \"127.0.0.1\",\n"
         "  \"localTls\": {\n"
         "    \"caPath\": \"\",\n"
         "    \"certPath\": \"\",\n"
         "    \"keyPath\": \"\",\n"
         "    \"pfxPassphrase\": \"" + pass + "\",\n"
         "    \"pfxPath\": \"" + pfx + "\",\n"
         "    \"warnBeforeDays\": 30\n"
         "  },\n"
         "  \"logFile\": \"" + logFile + "\",\n"
         "  \"migrationDatabase\": {\n"
         "    \"host\": \"127.0.0.1\",\n"
         "    \"name\": \"pyxa_test\",\n"
         "    \"password\": \"" + migPassword + "\",\n"
         "    \"port\": " + p + ",\n"
         "    \"role\": \"pyxa_schema_owner\",\n"
         "    \"user\": \"pyxa_migrator\"\n"
         "  },\n"
         "  \"nodeSecret\": \"" + build.nodeSecret + "\",\n"
         "  \"proxy\": {\n"
         "    \"host\": \"\",\n"
         "    \"password\": \"\",\n"
         "    \"port\": 0,\n"
         "    \"rejectUnauthorized\": true,\n"
         "    \"tls\": false,\n"
         "    \"username\": \"\"\n"
         "  },\n"
         "  \"shiftAddress\": \"https://127.0.0.1:3200\",\n"
         "  \"shiftSwitchThresholdMs\": 60000,\n"
         "  \"tls\": false,\n"
         "  \"tlsRejectUnauthorized\": false\n"
         "}\r\n";
}

// The same layout for the shift service: a pool of 5, port 3200, and the node agent's pass phrase
// and PFX.
std::string shiftFileText(const std::string& appPassword, const std::string& pass, const std::string& pfx, int port) {
  return "{\n"
         "  \"allowInsecureHttp\": false,\n"
         "  \"database\": {\n"
         "    \"host\": \"127.0.0.1\",\n"
         "    \"name\": \"pyxa_test\",\n"
         "    \"password\": \"" + appPassword + "\",\n"
         "    \"poolMax\": 5,\n"
         "    \"port\": " + std::to_string(port) + ",\n"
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
         "    \"pfxPassphrase\": \"" + pass + "\",\n"
         "    \"pfxPath\": \"" + pfx + "\"\n"
         "  }\n"
         "}\r\n";
}

TEST_F(WholeRun, EveryStageInOrderThenAgainWithNewPasswords) {
  const fs::path nodeFile = install() / "pyxa-node" / "pyxa-node.config.json";
  const fs::path shiftFile = install() / "pyxa-shift" / "pyxa-shift.config.json";
  const fs::path pfx = dir_ / "pd" / "Pyxa" / "Factory" / "certs" / "pyxa-local.pfx";
  const std::string logFile = (dir_ / "pd" / "Pyxa" / "Factory" / "logs" / "pyxa-node.log").string();
  const std::string rule(76, '=');
  const std::string summary = rule + "\n ГОТОВО\n Pyxa Node:  RUNNING\n Pyxa Shift: RUNNING\n"
                              " Значок Pyxa создан на рабочем столе и в меню Пуск.\n"
                              " Открытие: почта + временный пароль, затем свой пароль.\n"
                              " Встроенные роли берутся из базы pyxa_test и установщиком не изменяются.\n" +
                              rule + "\n";
  std::vector<std::string> appPasswords, passphrases;
  // Two full runs against the same temp folder and cluster, so the second finds the first one's
  // install.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("run " + std::to_string(round));
    // The tool log is emptied each round so the call lists below hold only this round's calls. The
    // browser log lies outside it and keeps both rounds.
    fs::remove_all(tools_.log());
    fs::create_directories(tools_.log());
    const auto started = std::chrono::steady_clock::now();
    const Run run = runApart();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.out, head() + test::progressLines(13) + summary);

    // Every stage ran, in the table's order (the driver's own timing lines).
    std::vector<std::string> stages;
    // Matches lines like "stage 3 <name> 2500 us"; figure turns 2500 us into 2 ms by integer
    // division.
    const std::regex line(R"(stage (\d+) (.+) (\d+) us)");
    std::string figure;
    for (std::sregex_iterator it(run.err.begin(), run.err.end(), line), end; it != end; ++it) {
      stages.push_back((*it)[2]);
      figure += "  " + std::string((*it)[2]) + ": " + std::to_string(std::stoll((*it)[3]) / 1000) + " ms\n";
    }
    // Thirteen names, one per progress line; some names repeat because several stages share a
    // label.
    EXPECT_EQ(stages, (std::vector<std::string>{"Службы", "Распаковка", "Целостность", "Распаковка", "PostgreSQL", "HTTPS", "Pyxa Node",
                                                "Pyxa Shift", "Pyxa Node", "Pyxa Shift", "Pyxa Node", "Pyxa Shift",
                                                "PWA Pyxa"}));
    std::printf("whole run %d: %lld ms wall, by stage:\n%s", round, static_cast<long long>(ms), figure.c_str());

    // The tools in their order: the certificate before the settings files,
    // whose restriction follows; services created and started; the shortcut.
    // The second run keeps the first run's certificate (five years left).
    const auto ps = tools_.calls("powershell.exe");
    // Round 1 makes the certificate and the shortcut. Round 2 keeps the certificate, so only the
    // shortcut call remains, and the icacls call on the PFX drops out as well.
    ASSERT_EQ(ps.size(), round == 1 ? 2u : 1u);
    if (round == 1) {
      // In these calls the fifth argument carries the script text.
      EXPECT_NE(ps[0][4].find("New-SelfSignedCertificate"), std::string::npos);
    }
    EXPECT_NE(ps.back()[4].find("WScript.Shell"), std::string::npos);
    const auto icacls = tools_.calls("icacls.exe");
    ASSERT_EQ(icacls.size(), round == 1 ? 3u : 2u);
    if (round == 1) {
      EXPECT_EQ(icacls[0][0], pfx.string());
    }
    // The two settings files are restricted last, the node agent's before the shift service's.
    EXPECT_EQ(icacls[icacls.size() - 2][0], nodeFile.string());
    EXPECT_EQ(icacls.back()[0], shiftFile.string());
    std::vector<std::string> scSteps;
    // The subcommand and service name of each call, in call order.
    for (const auto& call : tools_.calls("sc.exe")) scSteps.push_back(call[0] + " " + call[1]);
    EXPECT_EQ(scSteps, (std::vector<std::string>{
                           "queryex PyxaNode", "queryex PyxaShift", "queryex PyxaNode",
                           "create PyxaNode", "description PyxaNode", "failure PyxaNode", "failureflag PyxaNode",
                           "start PyxaNode", "queryex PyxaShift", "create PyxaShift", "description PyxaShift",
                           "failure PyxaShift",
                           "failureflag PyxaShift", "start PyxaShift", "query PyxaNode", "query PyxaShift"}));

    // The settings files byte for byte; their passwords open the database
    // (db-check of the install folder) and the pass phrase opens the PFX.
    const auto node = boost::json::parse(readFile(nodeFile));
    const std::string pass(node.at_pointer("/localTls/pfxPassphrase").as_string());
    if (round == 1) {
      // The pass phrase the certificate script received must be the one written into the settings.
      EXPECT_EQ(tools_.environments("powershell.exe")[0].at("PYXA_CERT_PASS"), pass);
    }
    const std::string appPassword(node.at_pointer("/database/password").as_string());
    const std::string migPassword(node.at_pointer("/migrationDatabase/password").as_string());
    EXPECT_EQ(readFile(nodeFile), nodeFileText(appPassword, migPassword, pass, pfx.string(), logFile, cluster_->port()));
    EXPECT_EQ(readFile(shiftFile), shiftFileText(appPassword, pass, pfx.string(), cluster_->port()));
    EXPECT_EQ(dbCheck(node), "0 {\"ok\":true,\"app\":\"pyxa_app\",\"migration\":\"pyxa_migrator\"}\n");
    int status = 0;
    // openssl opens the PFX with the written pass phrase; status 0 means it succeeded.
    pyxa::test::runCommand("openssl pkcs12 -in '" + pfx.string() + "' -noout -passin pass:" + pass, status);
    EXPECT_EQ(status, 0);

    // No secret on a command line or on the console.
    const std::string secrets[] = {pass, appPassword, migPassword, buildSettings().nodeSecret};
    // The arguments of every recorded call are searched for each secret, and then both console
    // streams.
    for (const char* tool : {"powershell.exe", "sc.exe", "icacls.exe"}) {
      for (const auto& call : tools_.calls(tool)) {
        for (const auto& arg : call) {
          for (const auto& secret : secrets) EXPECT_EQ(arg.find(secret), std::string::npos) << tool;
        }
      }
    }
    for (const auto& secret : secrets) {
      EXPECT_EQ(run.out.find(secret), std::string::npos);
      EXPECT_EQ(run.err.find(secret), std::string::npos);
    }
    appPasswords.push_back(appPassword);
    passphrases.push_back(pass);
  }
  // The second run gave new passwords and kept the certificate; the first
  // run's working password no longer opens the database.
  EXPECT_NE(appPasswords[0], appPasswords[1]);
  // Round 2 reused the certificate, so its pass phrase stayed the same while the database
  // passwords were replaced.
  EXPECT_EQ(passphrases[0], passphrases[1]);
  auto stale = boost::json::parse(readFile(install() / "pyxa-node" / "pyxa-node.config.json"));
  // The current settings with round 1's app password put back, which db-check must see refused.
  stale.at_pointer("/database/password") = appPasswords[0];
  EXPECT_NE(dbCheck(stale).find("password authentication failed"), std::string::npos);
  // The browser was opened with the application's address after each run.
  const std::string opened = "--app=https://127.0.0.1:3100/index.html\x1f\n";
  // The browser runs on after the installer, so its log is polled for up to 100 × 50 ms = 5 s
  // before the final check.
  for (int i = 0; i < 100 && readFile(tools_.browserLog()) != opened + opened; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(readFile(tools_.browserLog()), opened + opened);
}

TEST_F(WholeRun, ServiceToolFailureStopsUnderTheServicesLabel) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> env;
    std::string fatal;
    std::size_t stagesStarted;
    int exitCode;
  };
  const std::string message = "The specified service has been marked for deletion.";
  // Without PYXA_SC_FAIL_ONLY, the create failure hits the first service created, PyxaNode, after
  // 11 progress lines. With it set to PyxaShift, PyxaNode starts and the failure comes at
  // PyxaShift's start, after 12.
  const Case cases[] = {
      {"create of the node agent's service", {{"PYXA_SC_CREATE_FAIL", message}},
       "Pyxa Node]: sc create: [SC] CreateService FAILED 1072:\r\n\r\n" + message, 11, kExitNodeService},
      {"start of the shift service", {{"PYXA_SC_START_FAIL", message}, {"PYXA_SC_FAIL_ONLY", "PyxaShift"}},
       "Pyxa Shift]: sc start: [SC] StartService FAILED 1053:\r\n\r\n" + message, 12, kExitShiftService},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(tools_.log());
    fs::create_directories(tools_.log());
    // Each case's variables go only into this run; env_ itself is left unchanged between cases.
    const Run run = runApart(c.env);
    EXPECT_EQ(run.exitCode, c.exitCode);
    // fatal completes the bracketed label, as in "Pyxa Node]: sc create: ...", and the tool's \r\n
    // line endings pass through unchanged.
    EXPECT_EQ(run.out, head() + test::progressLines(c.stagesStarted) + "\nОШИБКА [" + c.fatal +
                           "\nУстановка остановлена. Тестовая база Pyxa не удалялась.\nНажмите Enter.\n");
    // Nothing after the failed step: no shortcut, no summary queries.
    for (const auto& call : tools_.calls("powershell.exe")) EXPECT_EQ(call[4].find("WScript.Shell"), std::string::npos);
    // The summary's `sc query` calls must be absent; queryex calls from earlier stages differ in
    // name and pass.
    for (const auto& call : tools_.calls("sc.exe")) EXPECT_NE(call[0], "query");
  }
}

}  // namespace
}  // namespace pyxa::installer
