#include "installer/driver.hpp"

#include "installer/payload.hpp"
#include "installer/provision/services.hpp"
#include "tests/installer/fixtures.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>

namespace pyxa::installer {
namespace {

namespace fs = std::filesystem;
using pyxa::test::readFile;
using pyxa::test::TempDir;
using pyxa::test::writeFile;
using test::ArchiveEntry;
using test::ScopedEnv;
using test::WindowsTools;

// A separator of 76 equals signs that frames both the banner and the closing summary.
const std::string kRule(76, '=');

// The role tool of the test archives: notes its folder and the
// administrator variables, then answers like db-auto-setup (or fails with
// $PYXA_ROLE_FAIL, as the tool does).
const char* kRoleTool = R"sh(#!/bin/sh
{ echo "cwd=$(pwd)"; env | grep '^PYXA_ADMIN_' | sort; } > "$PYXA_ROLE_LOG"
if [ -n "$PYXA_ROLE_FAIL" ]; then echo "$PYXA_ROLE_FAIL" >&2; exit 2; fi
printf '%s' '{"ok":true,"appUser":"pyxa_app","appPassword":"app-pw","migrationUser":"pyxa_migrator","migrationPassword":"mig-pw","ownerRole":"pyxa_schema_owner"}'
)sh";

// Reads a JSON string at a JSON Pointer. boost::json throws if the pointer does not resolve or the
// value is not a string, so the test fails rather than reading an empty value.
std::string textAt(const boost::json::value& doc, const char* pointer) {
  return std::string(doc.at_pointer(pointer).as_string());
}

// Adds the role tool to an archive as an executable. Zip keeps the Unix mode in the upper 16 bits
// of the external attributes, so 0100755 (regular file, rwxr-xr-x) shifted by 16 lets the unpacked
// script run.
ArchiveEntry roleTool() {
  ZipWriter::Options program;
  program.externalAttributes = 0100755u << 16;
  return {"db-auto-setup", kRoleTool, program};
}

std::vector<std::string> withWatch(std::vector<std::string> args, bool present) {
  args.push_back(present ? "watch=present" : "watch=absent");
  return args;
}

// A machine in a temp folder: ProgramFiles and ProgramData inside it, the
// stand-in tools first on PATH, the main application's settings under
// ProgramData, and an archive to install; the run's console, pauses and
// free space are recorded or chosen by the test.
class DriverRun : public ::testing::Test {
 protected:
  // tools_ is initialized from dir_, which works only because dir_ is declared before tools_.
  // Reordering the fields would hand the tools an unconstructed folder.
  DriverRun() : tools_(dir_.path()) {
    // happyEnvironment is applied first, so the overrides below win for any name it also sets.
    for (const auto& [name, value] : tools_.happyEnvironment()) env_.set(name, value);
    env_.set("ProgramFiles", (dir_ / "pf").string());
    env_.set("ProgramData", (dir_ / "pd").string());
    // The stand-ins note whether unpacked files exist when they are called.
    env_.set("PYXA_STANDIN_WATCH", install() + "/package.json");
    env_.set("PYXA_ROLE_LOG", (dir_ / "role-tool.log").string());
    // nullopt removes the variable, so the role tool answers successfully unless a test sets a
    // failure message.
    env_.set("PYXA_ROLE_FAIL", std::nullopt);
    // The browser is placed under ProgramFiles. ServiceNotRunningIsNoSuccess relies on its log to
    // tell whether the application was opened.
    tools_.addBrowser(dir_ / "pf" / "Microsoft" / "Edge" / "Application" / "msedge.exe");
    // Minimal settings that pass the test-installation check: factory code TEST and database
    // pyxa_test. Only name and user are given; the role-tool log in CompleteInstallation shows
    // host localhost and port 5432 filled in beyond them.
    writeSettings(R"({"factory":{"code":"TEST"},"database":{"name":"pyxa_test","user":"postgres"}})");
    setArchive({{"PyxaService", "host"},
                {"pyxa-node/pyxa-node", "node"},
                {"pyxa-shift/pyxa-shift", "shift"},
                {"package.json", "{}"},
                roleTool()});
  }

  // The install folder derived from ProgramFiles. Tests build expected paths from it rather than
  // from computeLayout, except where the layout itself is checked.
  std::string install() const { return (dir_ / "pf" / "Pyxa" / "Factory").string(); }
  std::string settingsPath() const { return (dir_ / "pd" / "Pyxa" / "pyxa.config.json").string(); }
  void writeSettings(const std::string& text) { writeFile(settingsPath(), text); }

  // Rewrites payload.zip and maps it again. The new mapping replaces archive_, so the next
  // runInstall reads the new bytes. ASSERT_FALSE inside a void helper returns only from this
  // helper, not from the calling test.
  void setArchive(const std::vector<ArchiveEntry>& entries, bool manifest = true) {
    test::writeArchive(dir_ / "payload.zip", entries, manifest);
    std::error_code ec;
    archive_ = platform::MappedFile::open(dir_ / "payload.zip", ec);
    ASSERT_FALSE(ec);
  }

  // Each call builds a fresh InstallerIo over the fixture's fields. A test can therefore change
  // free_, executable_ or elevatedCopy_, or swap the archive, between runs. Console text
  // accumulates in out_ until a test clears it.
  int runInstall() {
    InstallerIo io;
    io.write = [this](std::string_view text) { out_ += text; };
    io.waitForEnter = [this] { ++enterWaits_; };
    // Pauses are recorded in milliseconds and never slept, which keeps the service-waiting loops
    // instant.
    io.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d.count()); };
    // Records which path was asked about, so CompleteInstallation can check that free space is
    // measured on the install folder.
    io.diskFreeBytes = [this](const std::string& path) {
      freeQueried_ = path;
      return free_;
    };
    io.payload = archive_.bytes();
    io.executable = executable_;
    io.elevatedCopy = elevatedCopy_;
    io.fileSecurity = &security_;
    io.ownAccount = platform::currentUserSid();
    return runInstaller(io);
  }

  // Expected text for the first count stage lines. The tests' failure points put services at stage
  // 1, unpacking at 2, integrity at 3, database roles at 5 and HTTPS at 6, out of 13 stages for a
  // full run.
  static std::string progress(std::size_t count) { return test::progressLines(count); }
  // The console tail of any fatal stop: the stage label, the error, the note that the test
  // database was not deleted, and the Enter prompt.
  std::string fatalLines(const std::string& label, const std::string& error) const {
    return "\nОШИБКА [" + label + "]: " + error +
           "\nУстановка остановлена. Тестовая база Pyxa не удалялась.\nНажмите Enter.\n";
  }
  // The opening lines of every run that gets past the administrator check, including the version
  // the installer prints.
  std::string banner() const {
    return kRule + "\n PYXA — УСТАНОВКА\n Версия: Pyxa_309\n"
                   " Никаких кодов подключения и технических настроек вводить не нужно.\n" +
           kRule + "\n";
  }
  // The lines printed once a settings file is accepted. It assumes the ProgramData candidate, so
  // tests that take another file build this text themselves.
  std::string found(const std::string& name) const {
    return "Найдена тестовая база: " + name + "\nНастройки: " + settingsPath() + "\n";
  }
  // The closing block of a successful run, with each service's state and pyxa_test named as the
  // source of the built-in roles.
  std::string summary(const std::string& node, const std::string& shift) const {
    return kRule + "\n ГОТОВО\n Pyxa Node:  " + node + "\n Pyxa Shift: " + shift +
           "\n Значок Pyxa создан на рабочем столе и в меню Пуск.\n"
           " Открытие: почта + временный пароль, затем свой пароль.\n"
           " Встроенные роли берутся из базы pyxa_test и установщиком не изменяются.\n" +
           kRule + "\n";
  }

  TempDir dir_;
  WindowsTools tools_;
  ScopedEnv env_;
  platform::MappedFile archive_;
  // The apostrophe in the path tests how the elevation command quotes it (see
  // WithoutAdministratorRightsHandsOverOnce).
  std::string executable_ = "/kits/Kit's/pyxa-installer";
  // False means this run is the first copy, which may hand over to an elevated copy. True makes it
  // the copy already started with elevation.
  bool elevatedCopy_ = false;
  // Records what protection the installer asks for, and supplies per-path facts such as the owner
  // through its facts map.
  test::RecordingFileSecurity security_;
  // 50 GiB free, far above the 700 MB minimum that FreeSpaceThreshold checks.
  std::uint64_t free_ = 50ull << 30;
  std::string out_;
  int enterWaits_ = 0;
  std::vector<long long> sleeps_;
  std::string freeQueried_;
};

TEST_F(DriverRun, CompleteInstallation) {
  // Exit code 0, 13 progress lines, both services RUNNING and no Enter wait: a successful run does
  // not pause.
  EXPECT_EQ(runInstall(), 0);
  EXPECT_EQ(out_, banner() + found("pyxa_test") + progress(13) + summary("RUNNING", "RUNNING"));
  EXPECT_EQ(enterWaits_, 0);

  // Folders laid out, archive unpacked and verified, free space asked of
  // the install folder.
  EXPECT_EQ(readFile(fs::path(install()) / "pyxa-node" / "pyxa-node"), "node");
  // The manifest stays in the install folder after verification.
  EXPECT_TRUE(fs::exists(fs::path(install()) / kManifestName));
  EXPECT_TRUE(fs::is_directory(dir_ / "pd" / "Pyxa" / "Factory" / "logs"));
  EXPECT_TRUE(fs::is_directory(dir_ / "pd" / "Pyxa" / "Factory" / "certs"));
  EXPECT_EQ(freeQueried_, install());

  // The certificate and shortcut scripts; no administrator test through
  // PowerShell.
  const auto ps = tools_.calls("powershell.exe");
  // Exactly two scripts; index 4 of each recorded command line holds the script text. The first
  // makes the certificate and the second the shortcut, so any third PowerShell call fails the size
  // check.
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_NE(ps[0][4].find("New-SelfSignedCertificate"), std::string::npos);
  EXPECT_NE(ps[1][4].find("WScript.Shell"), std::string::npos);

  // What Windows is asked for: the data folders and both settings files
  // protected from their creation, only SYSTEM and the Administrators
  // inside (Users may read the logs); on POSIX the same as modes.
  const fs::path data = dir_ / "pd" / "Pyxa" / "Factory";
  // SDDL: owner Built-in Administrators, and a protected DACL granting full access, inherited by
  // files and subfolders, to SYSTEM and Administrators only.
  const std::string privateFolder = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  // Files get the same protected full-access pair, without inheritance flags.
  const std::string secretFile = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  // The order of requests is checked too: the data folder, then logs with an extra ACE for
  // Built-in Users, then certs, then the two settings files.
  EXPECT_EQ(security_.requests,
            (std::vector<test::RecordingFileSecurity::Request>{
                {"folder", data.string(), privateFolder},
                {"folder", (data / "logs").string(), privateFolder + "(A;OICI;0x1200a9;;;BU)"},
                {"folder", (data / "certs").string(), privateFolder},
                {"file", install() + "/pyxa-node/pyxa-node.config.json", secretFile},
                {"file", install() + "/pyxa-shift/pyxa-shift.config.json", secretFile},
            }));
  // On POSIX the same intent appears as modes. Folders and files are owner-only, logs are also
  // readable by group and others, and settings files are owner read-write only.
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(data), fs::perms::owner_all);
  EXPECT_EQ(mode(data / "certs"), fs::perms::owner_all);
  EXPECT_EQ(mode(data / "logs"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  for (const char* file : {"pyxa-node/pyxa-node.config.json", "pyxa-shift/pyxa-shift.config.json"})
    EXPECT_EQ(mode(fs::path(install()) / file), fs::perms::owner_read | fs::perms::owner_write) << file;
  // icacls states the same list once more: the PFX, then both files.
  const auto icacls = tools_.calls("icacls.exe");
  // Three icacls calls, with the path as first argument: the certificate PFX, then each settings
  // file.
  ASSERT_EQ(icacls.size(), 3u);
  EXPECT_EQ(icacls[0][0], (data / "certs" / "pyxa-local.pfx").string());
  EXPECT_EQ(icacls[1][0], install() + "/pyxa-node/pyxa-node.config.json");
  EXPECT_EQ(icacls[2][0], install() + "/pyxa-shift/pyxa-shift.config.json");
  // Old services are looked for before the files are replaced (none on a
  // new machine); new ones are registered after; states are read at the end.
  std::vector<std::vector<std::string>> sc = {withWatch({"queryex", "PyxaNode"}, false),
                                              withWatch({"queryex", "PyxaShift"}, false)};
  // Expected sc.exe calls on a fresh machine. Two queryex calls before unpacking (watch absent)
  // find no old services. Then, for each service after unpacking, come queryex, create,
  // description, failure actions, failure flag and start. Last comes one query per service.
  const Layout layout = computeLayout((dir_ / "pf").string(), (dir_ / "pd").string());
  EXPECT_EQ(serviceHostPath(layout), install() + "/PyxaService");
  for (const auto& plan : {nodeService(layout), shiftService(layout)}) {
    sc.push_back(withWatch({"queryex", plan.name}, true));
    sc.push_back(withWatch({"create", plan.name, "binPath=",
                            serviceBinPath(plan.name, serviceHostPath(layout), plan.program, plan.settingsFile,
                                           plan.hostLog),
                            "start=", "auto", "DisplayName=", plan.displayName},
                           true));
    sc.push_back(withWatch({"description", plan.name, plan.displayName + " — компонент Pyxa"}, true));
    // Failure actions reset the failure count after 86400 seconds and restart after 5, 15 and 60
    // seconds.
    sc.push_back(withWatch({"failure", plan.name, "reset=", "86400", "actions=", "restart/5000/restart/15000/restart/60000"},
                           true));
    sc.push_back(withWatch({"failureflag", plan.name, "1"}, true));
    sc.push_back(withWatch({"start", plan.name}, true));
  }
  sc.push_back(withWatch({"query", "PyxaNode"}, true));
  sc.push_back(withWatch({"query", "PyxaShift"}, true));
  EXPECT_EQ(tools_.calls("sc.exe"), sc);
  EXPECT_EQ(sleeps_, (std::vector<long long>{2000, 2000}));
  // Neither the staging folder nor the backup folder remains after success.
  EXPECT_FALSE(fs::exists(install() + ".new"));
  EXPECT_FALSE(fs::exists(install() + ".old"));

  // The role tool ran in the install folder with the administrator
  // connection; its roles went into both settings files.
  EXPECT_EQ(readFile(dir_ / "role-tool.log"), "cwd=" + install() +
                                                   "\nPYXA_ADMIN_HOST=localhost\nPYXA_ADMIN_NAME=pyxa_test\n"
                                                   "PYXA_ADMIN_PASSWORD=\nPYXA_ADMIN_PORT=5432\nPYXA_ADMIN_USER=postgres\n");
  // The settings are filled from the role tool's answer: app user and password for the normal
  // connection, and migration password and owner role for migrations. The log path and the central
  // address from buildSettings are added.
  const auto node = boost::json::parse(readFile(fs::path(install()) / "pyxa-node" / "pyxa-node.config.json"));
  EXPECT_EQ(textAt(node, "/database/user"), "pyxa_app");
  EXPECT_EQ(textAt(node, "/database/password"), "app-pw");
  EXPECT_EQ(textAt(node, "/database/name"), "pyxa_test");
  EXPECT_EQ(textAt(node, "/migrationDatabase/password"), "mig-pw");
  EXPECT_EQ(textAt(node, "/migrationDatabase/role"), "pyxa_schema_owner");
  EXPECT_EQ(textAt(node, "/logFile"), (dir_ / "pd" / "Pyxa" / "Factory" / "logs" / "pyxa-node.log").string());
  EXPECT_EQ(textAt(node, "/controlHost"), buildSettings().centralAddress);
  const auto shift = boost::json::parse(readFile(fs::path(install()) / "pyxa-shift" / "pyxa-shift.config.json"));
  EXPECT_EQ(textAt(shift, "/database/user"), "pyxa_app");
  // The port must be a JSON integer; as_int64 throws on any other kind of value.
  EXPECT_EQ(shift.at_pointer("/database/port").as_int64(), 5432);
}

// The run's log: every console line in its order with a time stamp, each
// stage's duration, each tool's command line and exit code, the run's exit
// code; no secret. The files of the last five runs are kept.
TEST_F(DriverRun, InstallLogOfEachRun) {
  ASSERT_EQ(runInstall(), 0);
  const fs::path logs = dir_ / "pd" / "Pyxa" / "Factory" / "logs";
  const std::string log = readFile(logs / "pyxa-installer.log");
  // Every log line must start with a UTC time stamp with milliseconds. match_continuous anchors
  // the search at the start of the line.
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z )");
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    ASSERT_TRUE(std::regex_search(line, stamp, std::regex_constants::match_continuous)) << line;
    // Drops the stamp: 10 date characters, a space, 12 time characters, Z and a space make 25.
    lines.push_back(line.substr(25));
  }
  // The console's lines, in their order, among the others.
  std::istringstream console(out_);
  // Checks that the console lines appear in the log as a subsequence. For each console line the
  // scan moves forward to the next equal log line, so a missing or reordered line runs the index
  // past the end.
  std::size_t at = 0;
  for (std::string line; std::getline(console, line);) {
    while (at < lines.size() && lines[at] != line) ++at;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << line;
    ++at;
  }
  const auto has = [&](const std::regex& pattern) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return std::regex_match(l, pattern); });
  };
  EXPECT_TRUE(has(std::regex(R"(этап Распаковка: \d+ мс)")));
  EXPECT_TRUE(has(std::regex(R"(этап Значок Pyxa: \d+ мс)")));
  EXPECT_TRUE(has(std::regex("запуск " + tools_.bin().string() + R"(/sc.exe queryex PyxaNode: exit code \d+)")));
  EXPECT_TRUE(has(std::regex("запуск " + tools_.bin().string() + R"(/sc.exe start PyxaShift: exit code 0)")));
  EXPECT_TRUE(has(std::regex(R"(запуск .*icacls.exe .*pyxa-node.config.json.*: exit code 0)")));
  EXPECT_EQ(lines.back(), "код завершения 0");
  // The secrets checked are the PFX passphrase handed to PowerShell, the two role passwords and
  // the node secret. None of them may appear anywhere in the log.
  const std::string pass = tools_.environments("powershell.exe")[0].at("PYXA_CERT_PASS");
  for (const std::string& secret : {pass, std::string("app-pw"), std::string("mig-pw"), buildSettings().nodeSecret})
    EXPECT_EQ(log.find(secret), std::string::npos);

  // Six more runs (stopped early by the free space): five files, the
  // newest first, each ending with its run's exit code.
  free_ = 1;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(runInstall(), kExitFreeSpace);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(logs))
    if (entry.path().filename().string().starts_with("pyxa-installer")) names.push_back(entry.path().filename());
  // Sorting puts the rotated files .1 to .4 before the current pyxa-installer.log.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pyxa-installer.1.log", "pyxa-installer.2.log", "pyxa-installer.3.log",
                                             "pyxa-installer.4.log", "pyxa-installer.log"}));
  for (const auto& name : names) {
    const std::string text = readFile(logs / name);
    EXPECT_TRUE(text.ends_with(" код завершения 13\n")) << name;
    EXPECT_EQ(text.find("ГОТОВО"), std::string::npos) << name;  // the full run is gone
  }
}

// A data folder that someone else made first, or reached through a link,
// is refused before anything is written there; nothing past it runs.
TEST_F(DriverRun, DataFoldersMadeBySomeoneElseAreRefused) {
  const fs::path pyxa = dir_ / "pd" / "Pyxa";
  const fs::path data = pyxa / "Factory";
  const fs::path elsewhere = dir_ / "elsewhere";
  // The shared suffix of every refusal message, checked in full below.
  const std::string tail = " — установка не пишет в папку, которую мог подменить другой пользователь";
  // The settings beside the installer, so that no candidate lies on the
  // paths made into links here.
  const fs::path kit = dir_ / "kit";
  // Pointing the installer's own path into kit makes the settings file beside it a candidate.
  executable_ = (kit / "pyxa-installer").string();
  writeFile(kit / "pyxa.config.json", R"({"factory":{"code":"TEST"},"database":{"name":"pyxa_test","user":"pg"}})");
  // Removing the ProgramData copy leaves the only candidate outside pd/Pyxa, which some cases
  // rename or replace with a link.
  fs::remove(settingsPath());
  const std::string foundKit =
      "Найдена тестовая база: pyxa_test\nНастройки: " + (kit / "pyxa.config.json").string() + "\n";
  struct Case {
    const char* label;
    std::function<void()> prepare;
    std::string error;
    // protectedBefore counts protection requests before the refusal. It is 1 when logs is refused
    // after the data folder was protected, and 2 when certs is refused after data and logs.
    std::size_t protectedBefore;  // folders protected before the refusal
  };
  const Case cases[] = {
      {"data folder a link", [&] { fs::create_directory_symlink(elsewhere, data); },
       data.string() + " — ссылка или точка подключения (reparse point)" + tail, 0},
      {"logs a link", [&] {
         fs::create_directories(data);
         fs::create_directory_symlink(elsewhere, data / "logs");
       },
       (data / "logs").string() + " — ссылка или точка подключения (reparse point)" + tail, 1},
      {"a link above the data folder", [&] {
         fs::rename(pyxa, dir_ / "pyxa-real");
         fs::create_directory_symlink(dir_ / "pyxa-real", pyxa);
       },
       pyxa.string() + " — ссылка или точка подключения (reparse point) на пути" + tail, 0},
      {"data folder owned by a user", [&] {
         fs::create_directories(data);
         // The fact entry gives the real data folder an ordinary user SID as owner, and the
         // installer must refuse it for that alone.
         security_.facts[data.string()] = {true, true, false, "S-1-5-21-1-2-3-1001", {}};
       },
       "владелец " + data.string() + " — S-1-5-21-1-2-3-1001, а не SYSTEM, Администраторы или TrustedInstaller" + tail,
       0},
      {"certs owned by a user", [&] {
         fs::create_directories(data / "certs");
         security_.facts[(data / "certs").string()] = {true, true, false, "S-1-22-1-4242", {}};
       },
       "владелец " + (data / "certs").string() + " — S-1-22-1-4242, а не SYSTEM, Администраторы или TrustedInstaller" +
           tail,
       2},
      {"data folder a file", [&] { writeFile(data, "x"); }, data.string() + " — не папка" + tail, 0},
  };
  // Cases run in sequence on one machine, so each iteration restores the starting state at its
  // end. A leftover link or fact would change the next case's outcome.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_directories(elsewhere);
    // elsewhere is made fully writable. Afterwards it must still be empty and keep these
    // permissions, showing nothing was written or restricted through a link.
    fs::permissions(elsewhere, fs::perms::all);
    c.prepare();
    out_.clear();
    // Requests are cleared per case so that protectedBefore counts only this run.
    security_.requests.clear();
    EXPECT_EQ(runInstall(), kExitDataFolders);
    EXPECT_EQ(out_, banner() + foundKit + fatalLines("Папка данных", c.error));
    EXPECT_EQ(security_.requests.size(), c.protectedBefore);
    // The refusal comes before the services stage, so sc.exe is never called.
    EXPECT_TRUE(tools_.calls("sc.exe").empty());
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all, fs::perms::all);
    // Back to a machine without the planted folders.
    security_.facts.clear();
    // Undoes the link-above case by removing the link and moving the real folder back.
    if (fs::is_symlink(pyxa)) {
      fs::remove(pyxa);
      fs::rename(dir_ / "pyxa-real", pyxa);
    }
    fs::remove_all(data);
    fs::remove_all(elsewhere);
  }
}

// A failed restriction of a secret file is a failed stage, not a warning.
TEST_F(DriverRun, FailedRestrictionStopsTheStage) {
  env_.set("PYXA_ICACLS_EXIT", "5");
  EXPECT_EQ(runInstall(), kExitCertificate);
  const fs::path pfx = dir_ / "pd" / "Pyxa" / "Factory" / "certs" / "pyxa-local.pfx";
  // progress(6): the failure is at the sixth stage, after the PFX exists but before any settings
  // file is written.
  EXPECT_EQ(out_, banner() + found("pyxa_test") + progress(6) +
                      fatalLines("HTTPS", "локальный HTTPS: icacls: " + pfx.string() +
                                              ": Access is denied.\r\nSuccessfully processed 0 files; Failed "
                                              "processing 1 files"));
  EXPECT_FALSE(fs::exists(fs::path(install()) / "pyxa-node" / "pyxa-node.config.json"));
  // The two calls are the old-service lookups of stage 1; nothing is created or started.
  EXPECT_EQ(tools_.calls("sc.exe").size(), 2u);  // only the old services' queries
}

// A settings file that an untrusted account owns or may change is skipped,
// said so, and the next candidate is taken; the order of candidates stays.
TEST_F(DriverRun, UntrustedSettingsCandidateIsSkipped) {
  const fs::path kit = dir_ / "kit";
  executable_ = (kit / "pyxa-installer").string();
  writeFile(kit / "pyxa.config.json",
            R"({"factory":{"code":"TEST"},"database":{"name":"pyxa_test","user":"kit_admin"}})");
  // The ProgramData settings file is given a non-administrator owner. The installer must skip it
  // with a message and fall back to the file beside the installer.
  security_.facts[settingsPath()] = {true, false, false, "S-1-5-21-1-2-3-1001", {}};
  EXPECT_EQ(runInstall(), 0);
  const std::string taken = (kit / "pyxa.config.json").string();
  // The skip line comes before the found line, so the ProgramData candidate is examined first. The
  // full run then succeeds on the second candidate.
  EXPECT_EQ(out_, banner() + "Пропущен " + settingsPath() + ": владелец " + settingsPath() +
                      " — S-1-5-21-1-2-3-1001, а не SYSTEM, Администраторы или TrustedInstaller\n" +
                      "Найдена тестовая база: pyxa_test\nНастройки: " + taken + "\n" +
                      progress(13) + summary("RUNNING", "RUNNING"));
  // The administrator user that reaches the role tool comes from the taken file (kit_admin), not
  // from the skipped one.
  EXPECT_NE(readFile(dir_ / "role-tool.log").find("PYXA_ADMIN_USER=kit_admin"), std::string::npos);
}

TEST_F(DriverRun, RoleToolFailureStops) {
  env_.set("PYXA_ROLE_FAIL", "Не найдены параметры локальной базы Pyxa");
  EXPECT_EQ(runInstall(), kExitDatabaseRoles);
  EXPECT_EQ(out_, banner() + found("pyxa_test") + progress(5) +
                      fatalLines("PostgreSQL", "Не найдены параметры локальной базы Pyxa"));
  // The stop at stage 5 leaves no settings files behind.
  EXPECT_FALSE(fs::exists(fs::path(install()) / "pyxa-node" / "pyxa-node.config.json"));
}

TEST_F(DriverRun, RepeatedInstallationOverwrites) {
  ASSERT_EQ(runInstall(), 0);
  // The changed program must be replaced from the archive. The extra file, which the archive
  // lacks, must be carried over.
  writeFile(fs::path(install()) / "pyxa-node" / "pyxa-node", "changed by hand");
  writeFile(fs::path(install()) / "extra.txt", "not in the archive");
  out_.clear();
  fs::remove_all(tools_.log());
  fs::create_directories(tools_.log());
  writeFile(tools_.log() / "service-PyxaNode", "4  RUNNING\n");
  writeFile(tools_.log() / "service-PyxaShift", "4  RUNNING\n");
  EXPECT_EQ(runInstall(), 0);
  EXPECT_EQ(readFile(fs::path(install()) / "pyxa-node" / "pyxa-node"), "node");
  EXPECT_EQ(readFile(fs::path(install()) / "extra.txt"), "not in the archive");
  EXPECT_EQ(out_, banner() + found("pyxa_test") + progress(13) + summary("RUNNING", "RUNNING"));
  // What was carried over from the old folder was written closed to
  // everyone but SYSTEM and the Administrators (it includes the settings
  // files, whose secrets a plain copy would open to the folder's readers).
  std::vector<std::string> carried;
  for (const auto& request : security_.requests) {
    // Only requests inside the staging folder install()+".new" are checked. Each carried item must
    // be written with the file ACL for SYSTEM and Administrators only.
    if (request.path.find(".new/") != std::string::npos) {
      EXPECT_EQ(request.sddl, "D:P(A;;FA;;;SY)(A;;FA;;;BA)") << request.path;
      // Keeps the path relative to the staging folder; 5 is the length of ".new/".
      carried.push_back(request.path.substr(request.path.find(".new/") + 5));
    }
  }
  std::sort(carried.begin(), carried.end());
  EXPECT_EQ(carried, (std::vector<std::string>{"extra.txt", "pyxa-node/pyxa-node.config.json",
                                               "pyxa-shift/pyxa-shift.config.json"}));
  // The services were stopped and waited for, then changed in place: never
  // deleted, never created again.
  std::vector<std::string> steps;
  for (const auto& call : tools_.calls("sc.exe")) steps.push_back(call[0] + " " + call[1]);
  // Each service is stopped and then checked by queryex, node before shift. Later each is
  // reconfigured with config instead of create, and both states are queried at the end.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "queryex PyxaNode", "stop PyxaNode", "queryex PyxaNode", "queryex PyxaShift", "stop PyxaShift",
                       "queryex PyxaShift", "queryex PyxaNode", "config PyxaNode", "description PyxaNode",
                       "failure PyxaNode", "failureflag PyxaNode", "start PyxaNode", "queryex PyxaShift",
                       "config PyxaShift", "description PyxaShift", "failure PyxaShift", "failureflag PyxaShift",
                       "start PyxaShift", "query PyxaNode", "query PyxaShift"}));
}

// A second run keeps the certificate of the first while it is valid for
// more than warnBeforeDays (the stand-in makes five-year certificates); one
// that is too close to its end, or whose PFX no longer opens, is replaced.
TEST_F(DriverRun, ReinstallKeepsAValidCertificate) {
  // The first run creates the certificate and passphrase that the later cases start from.
  ASSERT_EQ(runInstall(), 0);
  const fs::path nodeSettings = fs::path(install()) / "pyxa-node" / "pyxa-node.config.json";
  const fs::path shiftSettings = fs::path(install()) / "pyxa-shift" / "pyxa-shift.config.json";
  const auto passOf = [](const fs::path& file, const char* pointer) {
    return std::string(boost::json::parse(readFile(file)).at_pointer(pointer).as_string());
  };
  const std::string firstPass = passOf(nodeSettings, "/localTls/pfxPassphrase");
  const fs::path pfx = dir_ / "pd" / "Pyxa" / "Factory" / "certs" / "pyxa-local.pfx";
  const std::string firstPfx = readFile(pfx);
  struct Case {
    const char* label;
    std::function<void()> prepare;
    bool kept;
  };
  // Edits warnBeforeDays in the installed node settings, so the next run sees fewer remaining days
  // than the warning window.
  const auto setWarn = [&](int days) {
    auto doc = boost::json::parse(readFile(nodeSettings));
    doc.at_pointer("/localTls/warnBeforeDays") = days;
    writeFile(nodeSettings, boost::json::serialize(doc));
  };
  // Cases build on one another, and each compares against the state the previous run left. 1830
  // days exceeds the roughly 1826 days of a five-year certificate, so it counts as too close to
  // its end.
  const Case cases[] = {
      {"valid for years", [] {}, true},
      {"valid for fewer days than warnBeforeDays", [&] { setWarn(1830); }, false},
      {"a PFX that does not open", [&] { writeFile(pfx, "damaged"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.prepare();
    const std::string passBefore = passOf(nodeSettings, "/localTls/pfxPassphrase");
    const std::string pfxBefore = readFile(pfx);
    fs::remove_all(tools_.log());
    fs::create_directories(tools_.log());
    ASSERT_EQ(runInstall(), 0);
    const auto ps = tools_.calls("powershell.exe");
    const std::string pass = passOf(nodeSettings, "/localTls/pfxPassphrase");
    // Both settings files must always carry the same passphrase, whether it was kept or replaced.
    EXPECT_EQ(passOf(shiftSettings, "/tls/pfxPassphrase"), pass);
    if (c.kept) {
      ASSERT_EQ(ps.size(), 1u);  // the shortcut only
      EXPECT_EQ(pass, passBefore);
      EXPECT_EQ(readFile(pfx), pfxBefore);
    } else {
      ASSERT_EQ(ps.size(), 2u);
      EXPECT_NE(ps[0][4].find("New-SelfSignedCertificate"), std::string::npos);
      EXPECT_NE(pass, passBefore);
      EXPECT_NE(readFile(pfx), pfxBefore);
    }
  }
  // After the two replacement cases, the final certificate and passphrase differ from the first
  // run's.
  EXPECT_NE(passOf(nodeSettings, "/localTls/pfxPassphrase"), firstPass);
  EXPECT_NE(readFile(pfx), firstPfx);
}

// A second run writes every value the installer sets anew and keeps what
// an administrator added to the installed settings files, inside the groups
// too; a settings file that does not read as JSON is replaced whole.
TEST_F(DriverRun, ReinstallKeepsAdministratorsSettings) {
  ASSERT_EQ(runInstall(), 0);
  const fs::path nodeSettings = fs::path(install()) / "pyxa-node" / "pyxa-node.config.json";
  const fs::path shiftSettings = fs::path(install()) / "pyxa-shift" / "pyxa-shift.config.json";
  auto node = boost::json::parse(readFile(nodeSettings)).as_object();
  node["extraOption"] = "kept";
  node["proxy"].as_object()["note"] = "kept too";
  // Password and port are values the installer sets, so they must come back as app-pw and 3100.
  // extraOption and proxy.note are administrator additions that must survive, the second one
  // inside its group.
  node["database"].as_object()["password"] = "changed by hand";
  node["localHttpPort"] = 4444;
  writeFile(nodeSettings, boost::json::serialize(node));
  // Unparseable shift settings must be rewritten whole rather than stop the run.
  writeFile(shiftSettings, "{not json");
  ASSERT_EQ(runInstall(), 0);
  const auto after = boost::json::parse(readFile(nodeSettings));
  EXPECT_EQ(after.at_pointer("/extraOption"), "kept");
  EXPECT_EQ(after.at_pointer("/proxy/note"), "kept too");
  EXPECT_EQ(after.at_pointer("/database/password"), "app-pw");
  EXPECT_EQ(after.at_pointer("/localHttpPort"), 3100);
  const auto shift = boost::json::parse(readFile(shiftSettings));
  EXPECT_EQ(shift.at_pointer("/port"), 3200);
  // The rewritten shift file has exactly seven top-level keys, none left over from the broken
  // text.
  EXPECT_EQ(shift.as_object().size(), 7u);
}

// An upgrade that fails before the new files are complete leaves the
// previous installation as it was: its files, its settings files and its
// registered services, which can be started again.
TEST_F(DriverRun, FailedUpgradeLeavesThePreviousInstallation) {
  // A good first installation that each failing case then tries to upgrade.
  ASSERT_EQ(runInstall(), 0);
  const fs::path nodeSettings = fs::path(install()) / "pyxa-node" / "pyxa-node.config.json";
  const std::string settingsBefore = readFile(nodeSettings);
  ZipWriter::Options badCrc;
  // crcXor makes the stored CRC-32 wrong for that entry, so unpacking detects the damage.
  badCrc.crcXor = 1;
  struct Case {
    const char* label;
    std::function<void()> prepare;
    std::size_t stagesStarted;
    std::string error;
    int exitCode;
  };
  // The failure points are stage 1, stage 2 and stage 3. At stage 1 a service stays STOP_PENDING
  // with process 77 and waiting ends after 60 s. Stage 2 fails on a bad CRC, and stage 3 on a
  // manifest digest mismatch in an archive written without the generated manifest.
  const Case cases[] = {
      {"a service does not stop",
       [&] { env_.set("PYXA_SC_QUERYEX_PyxaShift", "  STATE : 3  STOP_PENDING\r\n  PID : 77\r\n"); }, 1,
       fatalLines("Службы", "служба PyxaShift не остановилась за 60 с (состояние STOP_PENDING, процесс 77)"),
       kExitStopServices},
      {"a damaged archive", [&] { setArchive({{"PyxaService", "new host"}, {"pyxa-node/pyxa-node", "x", badCrc}}); },
       2, fatalLines("Распаковка", "zip: неверная контрольная сумма CRC-32 записи pyxa-node/pyxa-node"),
       kExitUnpacking},
      {"an archive whose manifest does not match",
       [&] {
         setArchive({{"PyxaService", "new host"},
                     {"payload-manifest.sha256", test::sha256Hex("other") + "  PyxaService\n"}},
                    false);
       },
       3, fatalLines("Целостность", "проверка целостности не пройдена: PyxaService"), kExitIntegrity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Marks both services as existing and running before each case, so the run takes the upgrade
    // path and must stop them.
    writeFile(tools_.log() / "service-PyxaNode", "4  RUNNING\n");
    writeFile(tools_.log() / "service-PyxaShift", "4  RUNNING\n");
    c.prepare();
    out_.clear();
    EXPECT_EQ(runInstall(), c.exitCode);
    EXPECT_EQ(out_, banner() + found("pyxa_test") + progress(c.stagesStarted) + c.error);
    // The old host and program contents remain, and no staging folder is left.
    EXPECT_EQ(readFile(fs::path(install()) / "PyxaService"), "host");
    EXPECT_EQ(readFile(fs::path(install()) / "pyxa-node" / "pyxa-node"), "node");
    EXPECT_EQ(readFile(nodeSettings), settingsBefore);
    EXPECT_FALSE(fs::exists(install() + ".new"));
    // The status files still exist and no delete was issued, so the old registrations remain and
    // can be started again.
    EXPECT_TRUE(fs::exists(tools_.log() / "service-PyxaNode"));
    EXPECT_TRUE(fs::exists(tools_.log() / "service-PyxaShift"));
    for (const auto& call : tools_.calls("sc.exe")) EXPECT_NE(call[0], "delete");
    // Clears the stuck-service override so it affects only the first case.
    env_.set("PYXA_SC_QUERYEX_PyxaShift", std::nullopt);
  }
}

TEST_F(DriverRun, FreeSpaceThreshold) {
  struct Case {
    std::uint64_t free;
    bool passes;
  };
  // 734003200 bytes is 700 × 1048576, the "700 МБ" minimum. One byte less fails; the exact value
  // and one more pass. A report of 0 passes while 1 fails, so zero is not treated as too little.
  const Case cases[] = {{734003199, false}, {734003200, true}, {0, true}, {1, false}, {734003201, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    free_ = c.free;
    out_.clear();
    enterWaits_ = 0;
    fs::remove_all(tools_.log());
    fs::create_directories(tools_.log());
    const int code = runInstall();
    if (c.passes) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(out_, banner() + found("pyxa_test") + progress(13) + summary("RUNNING", "RUNNING"));
    } else {
      EXPECT_EQ(code, kExitFreeSpace);
      EXPECT_EQ(out_, banner() + found("pyxa_test") + fatalLines("Свободное место", "нужно не менее 700 МБ"));
      // A free-space stop waits for Enter once and comes before the old-service lookup.
      EXPECT_EQ(enterWaits_, 1);
      EXPECT_TRUE(tools_.calls("sc.exe").empty());  // stopped before the old services
    }
  }
}

TEST_F(DriverRun, WithoutAdministratorRightsHandsOverOnce) {
  env_.set("PYXA_TEST_ADMIN", "0");
  EXPECT_EQ(runInstall(), 0);
  // The first copy prints nothing and returns 0 once the elevated copy is started; the
  // installation is left to that copy.
  EXPECT_EQ(out_, "");
  // A single PowerShell call starts the installer with --elevated through RunAs, before anything
  // is unpacked (watch absent). The apostrophe in Kit's is doubled, as PowerShell requires inside
  // a single-quoted string.
  EXPECT_EQ(tools_.calls("powershell.exe"),
            (std::vector<std::vector<std::string>>{
                withWatch({"-NoProfile", "-Command",
                           "Start-Process -FilePath '/kits/Kit''s/pyxa-installer' -ArgumentList '--elevated' -Verb RunAs"},
                          false)}));
  EXPECT_TRUE(tools_.calls("sc.exe").empty());
  EXPECT_FALSE(fs::exists(install()));

  // The copy it started, still without the rights, stops instead of
  // starting another copy.
  elevatedCopy_ = true;
  // An elevated copy still without rights must not hand over again. It exits with
  // kExitAdminRights, prints no banner, waits for Enter once, and makes no second PowerShell call.
  EXPECT_EQ(runInstall(), kExitAdminRights);
  EXPECT_EQ(out_, fatalLines("Права администратора",
                             "копия установщика, запущенная с правами администратора, их не получила"));
  EXPECT_EQ(enterWaits_, 1);
  EXPECT_EQ(tools_.calls("powershell.exe").size(), 1u);
}

TEST_F(DriverRun, RefusedConsentStops) {
  struct Case {
    const char* label;
    std::optional<std::string> path;  // PATH; nullopt: the stand-ins'
    const char* error;
  };
  const Case cases[] = {
      {"prompt refused", std::nullopt, "exit status 1"},
      {"no PowerShell", "/usr/bin:/bin", "exec powershell.exe: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env_.set("PATH", c.path.value_or(tools_.path()));
    env_.set("PYXA_TEST_ADMIN", "0");
    env_.set("PYXA_PS_RUNAS_EXIT", "1");
    out_.clear();
    enterWaits_ = 0;
    EXPECT_EQ(runInstall(), kExitAdminRights);
    // The process's error text becomes the stage error unchanged.
    EXPECT_EQ(out_, fatalLines("Права администратора", c.error));
    EXPECT_EQ(enterWaits_, 1);
  }
}

TEST_F(DriverRun, SettingsStageErrors) {
  struct Case {
    const char* label;
    std::optional<std::string> settings;
    std::string output;
  };
  const Case cases[] = {
      {"no settings file", std::nullopt,
       fatalLines("Тестовая Pyxa", "не найден локальный pyxa.config.json тестовой установки")},
      {"production installation",
       R"({"factory":{"code":"KZN"},"database":{"name":" pyxa_kzn","user":"postgres"}})",
       fatalLines("Тестовая Pyxa", "ожидалась база pyxa_test / завод TEST; найдено  pyxa_kzn / KZN")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(settingsPath());
    if (c.settings) writeSettings(*c.settings);
    out_.clear();
    EXPECT_EQ(runInstall(), kExitSettings);
    EXPECT_EQ(out_, banner() + c.output);
    // A settings failure stops before the install folder is created.
    EXPECT_FALSE(fs::exists(install()));
  }
}

TEST_F(DriverRun, SettingsBesideTheInstallerAndNameAsRead) {
  fs::remove(settingsPath());
  executable_ = (dir_ / "kit" / "pyxa-installer").string();
  // Capitalized keys and padded upper-case values are still accepted, so keys and values match
  // regardless of case and surrounding spaces. The name is printed as read, spaces included.
  writeFile(dir_ / "kit" / "pyxa.config.json",
            R"({"Factory":{"Code":" test "},"Database":{"Name":"  PYXA_TEST ","User":"postgres"}})");
  EXPECT_EQ(runInstall(), 0);
  const std::string expected = "Найдена тестовая база:   PYXA_TEST \nНастройки: " +
                               (dir_ / "kit" / "pyxa.config.json").string() + "\n";
  EXPECT_NE(out_.find(expected), std::string::npos) << out_;
}

TEST_F(DriverRun, UnpackingAndIntegrityErrors) {
  ZipWriter::Options badCrc;
  badCrc.crcXor = 1;
  struct Case {
    const char* label;
    std::vector<ArchiveEntry> entries;
    bool manifest;
    std::string fatal;
    int exitCode;
  };
  // Each case starts without ProgramFiles, so no earlier installation is involved. A "../" path is
  // refused during unpacking and nothing lands outside the folder, and a CRC mismatch also fails
  // stage 2. An archive without a manifest passes unpacking but fails stage 3 when opening the
  // manifest in the staging folder.
  const Case cases[] = {
      {"climbing entry", {{"../../evil.txt", "x"}}, true,
       progress(2) + fatalLines("Распаковка", "некорректный путь в пакете"), kExitUnpacking},
      {"damaged entry", {{"a.txt", "abc", badCrc}}, true,
       progress(2) + fatalLines("Распаковка", "zip: неверная контрольная сумма CRC-32 записи a.txt"), kExitUnpacking},
      {"no manifest in the archive", {{"a.txt", "abc"}}, false,
       progress(3) +
           fatalLines("Целостность", "open " + install() + ".new/payload-manifest.sha256: No such file or directory"),
       kExitIntegrity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_ / "pf");
    setArchive(c.entries, c.manifest);
    out_.clear();
    EXPECT_EQ(runInstall(), c.exitCode);
    EXPECT_EQ(out_, banner() + found("pyxa_test") + c.fatal);
    EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
  }

  // A manifest whose digest does not match what the archive holds.
  fs::remove_all(dir_ / "pf");
  // The manifest gives the program the digest of "other", so integrity fails on that entry after
  // unpacking.
  setArchive({{"pyxa-node/pyxa-node", "node"},
              {"payload-manifest.sha256", test::sha256Hex("other") + "  pyxa-node/pyxa-node\n"},
              roleTool()},
             false);
  out_.clear();
  EXPECT_EQ(runInstall(), kExitIntegrity);
  EXPECT_EQ(out_, banner() + found("pyxa_test") + progress(3) +
                      fatalLines("Целостность", "проверка целостности не пройдена: pyxa-node/pyxa-node"));
}

// Services registered and started that do not come up end the run with
// their own code: the summary names each one that is not running and shows
// the last lines of its host log; the application is not opened and the
// window waits for Enter.
TEST_F(DriverRun, ServiceNotRunningIsNoSuccess) {
  const fs::path logs = dir_ / "pd" / "Pyxa" / "Factory" / "logs";
  const std::string nodeLog = (logs / "pyxa-node-service.log").string();
  const std::string shiftLog = (logs / "pyxa-shift-service.log").string();
  std::string longLog;
  for (int i = 1; i <= 3000; ++i) longLog += "строка " + std::to_string(i) + "\r\n";
  std::string lastTen;
  for (int i = 2991; i <= 3000; ++i) lastTen += "   строка " + std::to_string(i) + "\n";
  struct Case {
    const char* label;
    const char* nodeQuery;
    const char* shiftQuery;
    std::optional<std::string> shiftLogText;  // nullopt: no log
    std::string report;
  };
  // sc query output that reports the service as STOPPED.
  const std::string stopped = "        STATE              : 1  STOPPED\n";
  // In the first case, empty and whitespace-only lines are left out, and the invalid byte 0xFF
  // appears as the UTF-8 sequence for U+00FF. In the third case, an OpenService failure gives
  // UNKNOWN and a missing log is reported as empty or unreadable.
  const Case cases[] = {
      {"shift stopped, its log says why", test::kRunningQuery, stopped.c_str(),
       "запуск\n\nвходная дверь не открылась\xff\n  \n",
       " Pyxa Node:  RUNNING\n Pyxa Shift: STOPPED\n"
       " Pyxa Shift (PyxaShift) не работает после запуска: STOPPED.\n"
       " Последние строки " + shiftLog + ":\n   запуск\n   входная дверь не открылась\xc3\xbf\n"},
      {"a long log shows its last ten lines", test::kRunningQuery, stopped.c_str(), longLog,
       " Pyxa Node:  RUNNING\n Pyxa Shift: STOPPED\n Pyxa Shift (PyxaShift) не работает после запуска: STOPPED.\n"
       " Последние строки " + shiftLog + ":\n" + lastTen},
      {"both unknown, no logs", "[SC] OpenService FAILED 1060:\r\n", "[SC] OpenService FAILED 1060:\r\n", std::nullopt,
       " Pyxa Node:  UNKNOWN\n Pyxa Shift: UNKNOWN\n"
       " Pyxa Node (PyxaNode) не работает после запуска: UNKNOWN.\n Журнал " + nodeLog + " пуст или не читается.\n"
       " Pyxa Shift (PyxaShift) не работает после запуска: UNKNOWN.\n Журнал " + shiftLog +
           " пуст или не читается.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removing the data folder drops logs left by the previous case. The tools log is cleared so
    // each case installs as on a fresh machine.
    fs::remove_all(dir_ / "pd" / "Pyxa" / "Factory");
    fs::remove_all(tools_.log());
    fs::create_directories(tools_.log());
    fs::remove(tools_.browserLog());
    env_.set("PYXA_SC_QUERY_PyxaNode", std::string(c.nodeQuery));
    env_.set("PYXA_SC_QUERY_PyxaShift", std::string(c.shiftQuery));
    if (c.shiftLogText) writeFile(logs / "pyxa-shift-service.log", *c.shiftLogText);
    out_.clear();
    enterWaits_ = 0;
    EXPECT_EQ(runInstall(), kExitServiceNotRunning);
    // All 13 stages run. The failure appears in the final block in place of the summary, with its
    // own heading and closing lines.
    EXPECT_EQ(out_, banner() + found("pyxa_test") + progress(13) + kRule + "\n СЛУЖБЫ НЕ РАБОТАЮТ\n" + c.report +
                        kRule +
                        "\nУстановка не завершена: служба не работает. Тестовая база Pyxa не удалялась.\n"
                        "Нажмите Enter.\n");
    EXPECT_EQ(enterWaits_, 1);
    EXPECT_FALSE(fs::exists(tools_.browserLog()));  // the application is not opened
  }
}

}  // namespace
}  // namespace pyxa::installer
