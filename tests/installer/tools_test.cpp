#include "installer/tools.hpp"

#include "tests/installer/fixtures.hpp"

#include <gtest/gtest.h>

namespace pyxa::installer {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::WindowsTools;

class Tools : public ::testing::Test {
 protected:
  Tools() : tools_(dir_.path()) {
    for (const auto& [name, value] : tools_.happyEnvironment()) env_.set(name, value);
  }
  pyxa::test::TempDir dir_;
  WindowsTools tools_;
  ScopedEnv env_;
};

// The rights come from the process's own token: whatever PowerShell would
// answer (it is not asked), and whether it could start at all.
TEST_F(Tools, AdministratorRightsAreNotAskedOfPowerShell) {
  struct Case {
    const char* token;  // what the platform layer reports (PYXA_TEST_ADMIN)
    const char* powershell;
    bool admin;
  };
  // In each case PowerShell's answer disagrees with the token or is empty, and the expected result
  // always follows PYXA_TEST_ADMIN.
  const Case cases[] = {{"1", "False", true}, {"0", "True", false}, {"1", "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " / " + c.powershell);
    env_.set("PYXA_TEST_ADMIN", c.token);
    env_.set("PYXA_PS_ADMIN_OUTPUT", c.powershell);
    EXPECT_EQ(isAdmin(), c.admin);
  }
  env_.set("PATH", "/usr/bin:/bin");
  env_.set("PYXA_TEST_ADMIN", "1");
  EXPECT_TRUE(isAdmin());
  EXPECT_TRUE(tools_.calls("powershell.exe").empty());
}

TEST(RunAs, QuotesThePathForPowerShell) {
  struct Case {
    const char* path;
    const char* command;
  };
  // A single quote inside the path is doubled for a PowerShell single-quoted string: Kit's becomes
  // 'Kit''s', and a''b becomes 'a''''b'. Spaces and Cyrillic letters pass unchanged.
  const Case cases[] = {
      {"C:\\Kit's\\setup.exe", "Start-Process -FilePath 'C:\\Kit''s\\setup.exe' -ArgumentList '--elevated' -Verb RunAs"},
      {"C:\\a''b\\c'.exe", "Start-Process -FilePath 'C:\\a''''b\\c''.exe' -ArgumentList '--elevated' -Verb RunAs"},
      {"C:\\Program Files\\Установка\\pyxa-installer.exe",
       "Start-Process -FilePath 'C:\\Program Files\\Установка\\pyxa-installer.exe' -ArgumentList '--elevated' -Verb RunAs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(runAsCommand(c.path), c.command);
  }
}

TEST_F(Tools, RestartReportsPowerShellsExitStatus) {
  // Exit status 0 gives no error; a nonzero exit becomes the text "exit status N".
  EXPECT_EQ(restartAsAdmin("/k/pyxa-installer"), std::nullopt);
  env_.set("PYXA_PS_RUNAS_EXIT", "1");
  EXPECT_EQ(restartAsAdmin("/k/pyxa-installer"), "exit status 1");
  const auto calls = tools_.calls("powershell.exe");
  ASSERT_EQ(calls.size(), 2u);
  // The command from runAsCommand goes to PowerShell as one -Command argument, with no
  // -ExecutionPolicy, unlike the script runs.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-NoProfile", "-Command",
                                                "Start-Process -FilePath '/k/pyxa-installer' -ArgumentList "
                                                "'--elevated' -Verb RunAs",
                                                "watch=absent"}));
}

TEST_F(Tools, ServiceStateFromQueryOutput) {
  struct Case {
    const char* output;
    const char* exit;
    const char* state;
  };
  // Only RUNNING and STOPPED are reported; START_PENDING and a failed query both read as UNKNOWN.
  // When both words appear, RUNNING wins. The text decides even when sc exits with status 1.
  const Case cases[] = {
      {test::kRunningQuery, "0", "RUNNING"},
      {"        STATE              : 1  STOPPED\n", "0", "STOPPED"},
      {"        STATE              : 2  START_PENDING\n", "0", "UNKNOWN"},
      {"[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n\nThe specified service does not exist.\n", "1060",
       "UNKNOWN"},
      {"RUNNING and STOPPED", "0", "RUNNING"},
      {"STOPPED", "1", "STOPPED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    env_.set("PYXA_SC_QUERY_PyxaNode", c.output);
    env_.set("PYXA_SC_EXIT", c.exit);
    EXPECT_EQ(serviceState("PyxaNode"), c.state);
  }
  // If sc.exe cannot start at all, the state is UNKNOWN.
  env_.set("PATH", "/usr/bin:/bin");
  EXPECT_EQ(serviceState("PyxaNode"), "UNKNOWN");
}

TEST(ServiceQuery, StateAndProcessFromQueryex) {
  struct Case {
    const char* output;
    Error error;
    bool installed;
    const char* state;
    unsigned long pid;
  };
  // STATE yields the name that follows its number, and PID yields a number. Exit 1060, an exit 1
  // with blank output, or a failed exec mean not installed. Exit 5 counts as installed with no
  // state. A PID of 99999999999 is read as 0, and a field named STATES is not STATE.
  const Case cases[] = {
      {"SERVICE_NAME: PyxaNode\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
       "        STATE              : 4  RUNNING\r\n                                (STOPPABLE, NOT_PAUSABLE)\r\n"
       "        PID                : 4242\r\n        FLAGS              :\r\n",
       std::nullopt, true, "RUNNING", 4242},
      {"        STATE              : 3  STOP_PENDING\n        PID                : 0\n", std::nullopt, true,
       "STOP_PENDING", 0},
      {"[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n", "exit status 1060", false, "", 0},
      {"", "exit status 1060", false, "", 0},
      {" \r\n", "exit status 1", false, "", 0},  // Wine's sc.exe: a service it does not know
      {"", "exec sc.exe: No such file or directory", false, "", 0},
      {"Access is denied.", "exit status 5", true, "", 0},
      {"  STATE : 1  STOPPED\n  PID : 99999999999\n", std::nullopt, true, "STOPPED", 0},  // not a PID
      {"  STATES : 1  STOPPED\n  WIN32_EXIT_CODE : 0\n", std::nullopt, true, "", 0},      // other fields
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const ServiceQuery query = parseServiceQuery(c.output, c.error);
    EXPECT_EQ(query.installed, c.installed);
    EXPECT_EQ(query.state, c.state);
    EXPECT_EQ(query.pid, c.pid);
  }
}

// A service is stopped and waited for until the service manager reports it
// STOPPED without a process; one that does not get there within the limit
// is an error that names its state, and a missing service needs nothing.
TEST_F(Tools, StopServiceWaitsUntilStoppedAndItsProcessEnded) {
  // The number of sleeps that fit into the stop limit; every case that never reaches STOPPED
  // without a process sleeps exactly this many times.
  const long long polls = kServiceStopLimit / kServiceStopPoll;
  struct Case {
    const char* label;
    const char* recorded;                  // the stand-in's state; nullptr: not installed
    std::optional<std::string> queryex;    // a fixed answer instead
    const char* queryexExit;
    Error error;
    std::size_t stops;
    long long sleeps;
    bool noQueryex = false;
  };
  // The fixed queryex answers already show a stopping or stopped state, so no stop is sent. When
  // queryex fails with exit 5, a stop is sent at every poll. A running service needs one stop and
  // one sleep.
  const Case cases[] = {
      {"not installed", nullptr, std::nullopt, "0", std::nullopt, 0, 0},
      {"running", "4  RUNNING", std::nullopt, "0", std::nullopt, 1, 1},
      {"already stopped", "1  STOPPED", std::nullopt, "0", std::nullopt, 0, 0},
      {"stuck stopping", "4  RUNNING", "  STATE : 3  STOP_PENDING\r\n  PID : 77\r\n", "0",
       "служба PyxaNode не остановилась за 60 с (состояние STOP_PENDING, процесс 77)", 0, polls},
      {"stopped, process still there", "4  RUNNING", "  STATE : 1  STOPPED\r\n  PID : 77\r\n", "0",
       "служба PyxaNode не остановилась за 60 с (состояние STOPPED, процесс 77)", 0, polls},
      {"no answer", "4  RUNNING", "Access is denied.\r\n", "5",
       "служба PyxaNode не остановилась за 60 с (состояние неизвестно)", static_cast<std::size_t>(polls), polls},
      // Wine's sc.exe knows no queryex and says nothing: `sc query` is asked.
      {"no queryex", "4  RUNNING", std::nullopt, "0", std::nullopt, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(tools_.log());
    fs::create_directories(tools_.log());
    if (c.recorded) pyxa::test::writeFile(tools_.log() / "service-PyxaNode", std::string(c.recorded) + "\n");
    env_.set("PYXA_SC_QUERYEX_PyxaNode", c.queryex);
    env_.set("PYXA_SC_EXIT", c.queryexExit);
    env_.set("PYXA_SC_NO_QUERYEX", c.noQueryex ? std::optional<std::string>("1") : std::nullopt);
    env_.set("PYXA_SC_QUERY_PyxaNode", std::nullopt);  // the recorded state
    long long sleeps = 0;
    // The sleeper returns at once, so the 60 s limit costs no time. It also checks that every wait
    // asks for exactly kServiceStopPoll.
    const Sleeper sleep = [&](std::chrono::milliseconds d) {
      EXPECT_EQ(d, kServiceStopPoll);
      ++sleeps;
    };
    EXPECT_EQ(stopService("PyxaNode", sleep), c.error);
    std::size_t stops = 0;
    for (const auto& call : tools_.calls("sc.exe")) stops += call[0] == "stop";
    EXPECT_EQ(stops, c.stops);
    EXPECT_EQ(sleeps, c.sleeps);
  }
}

TEST_F(Tools, RunToolErrors) {
  std::string output;
  env_.set("PYXA_SC_QUERY_PyxaNode", "text");
  env_.set("PYXA_SC_EXIT", "5");
  // A nonzero exit is an error, yet the output is still captured.
  EXPECT_EQ(runTool("sc.exe", {"query", "PyxaNode"}, &output), "exit status 5");
  EXPECT_EQ(output, "text");
  // Captured output is text: here UTF-8 stays as it is, and a byte that is
  // not UTF-8 becomes the character of its number.
  env_.set("PYXA_SC_QUERY_PyxaNode", "Служба \xff");
  EXPECT_EQ(runTool("sc.exe", {"query", "PyxaNode"}, &output), "exit status 5");
  // The byte 0xFF becomes U+00FF, which UTF-8 writes as C3 BF; the Cyrillic text stays unchanged.
  EXPECT_EQ(output, "Служба \xc3\xbf");
  // The output pointer is optional; a tool missing from PATH gives the exec error.
  EXPECT_EQ(runTool("no-such-tool.exe", {}), "exec no-such-tool.exe: No such file or directory");
}

}  // namespace
}  // namespace pyxa::installer
