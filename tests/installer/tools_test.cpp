#include "installer/tools.hpp"

#include "tests/installer/fixtures.hpp"

#include <gtest/gtest.h>

namespace pyxa::installer {
namespace {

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
  EXPECT_EQ(restartAsAdmin("/k/pyxa-installer"), std::nullopt);
  env_.set("PYXA_PS_RUNAS_EXIT", "1");
  EXPECT_EQ(restartAsAdmin("/k/pyxa-installer"), "exit status 1");
  const auto calls = tools_.calls("powershell.exe");
  ASSERT_EQ(calls.size(), 2u);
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
  env_.set("PATH", "/usr/bin:/bin");
  EXPECT_EQ(serviceState("PyxaNode"), "UNKNOWN");
}

TEST_F(Tools, StopDeleteIgnoresFailures) {
  std::vector<long long> sleeps;
  const Sleeper sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d.count()); };
  env_.set("PYXA_SC_EXIT", "1060");
  stopDeleteService("PyxaNode", sleep);
  env_.set("PATH", "/usr/bin:/bin");  // no sc.exe at all
  stopDeleteService("PyxaShift", sleep);
  EXPECT_EQ(tools_.calls("sc.exe"),
            (std::vector<std::vector<std::string>>{{"stop", "PyxaNode", "watch=absent"},
                                                   {"delete", "PyxaNode", "watch=absent"}}));
  EXPECT_EQ(sleeps, (std::vector<long long>{800, 400, 800, 400}));
}

TEST_F(Tools, RunToolErrors) {
  std::string output;
  env_.set("PYXA_SC_QUERY_PyxaNode", "text");
  env_.set("PYXA_SC_EXIT", "5");
  EXPECT_EQ(runTool("sc.exe", {"query", "PyxaNode"}, &output), "exit status 5");
  EXPECT_EQ(output, "text");
  EXPECT_EQ(runTool("no-such-tool.exe", {}), "exec no-such-tool.exe: No such file or directory");
}

}  // namespace
}  // namespace pyxa::installer
