// Service registration against the sc.exe stand-in, which keeps each
// service's state like the service manager does.
#include "installer/provision/services.hpp"

#include "installer/tools.hpp"
#include "tests/installer/fixtures.hpp"

#include <gtest/gtest.h>

namespace pyxa::installer {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::WindowsTools;

class Services : public ::testing::Test {
 protected:
  Services() : tools_(dir_.path()) {
    for (const auto& [name, value] : tools_.happyEnvironment()) env_.set(name, value);
    // States come from what the stand-in recorded, not from a fixed answer.
    env_.set("PYXA_SC_QUERY_PyxaNode", std::nullopt);
    env_.set("PYXA_SC_QUERY_PyxaShift", std::nullopt);
    // Clears both failure switches, so create and start fail only in the cases that set them.
    env_.set("PYXA_SC_CREATE_FAIL", std::nullopt);
    env_.set("PYXA_SC_START_FAIL", std::nullopt);
  }
  // Registers a service under the given name with a fixed display name, host, node, script and log
  // paths. Returns no error on success.
  Error create(const std::string& name = "PyxaShift") {
    return registerService(name, "Pyxa Shift", "C:\\Program Files\\Pyxa\\Factory\\PyxaService.exe",
                         "C:\\Program Files\\Pyxa\\Factory\\pyxa-shift\\pyxa-shift.exe",
                         "C:\\Program Files\\Pyxa\\Factory\\pyxa-shift\\pyxa-shift.config.json",
                         "C:\\ProgramData\\Pyxa\\Factory\\logs\\pyxa-shift-service.log");
  }

  // dir_ must be declared before tools_, because members are built in declaration order and tools_
  // is built from dir_.path().
  pyxa::test::TempDir dir_;
  WindowsTools tools_;
  ScopedEnv env_;
};

TEST_F(Services, RegistersDescribesConfiguresRecoveryAndStarts) {
  EXPECT_EQ(serviceState("PyxaShift"), "UNKNOWN");  // not installed
  ASSERT_EQ(create(), std::nullopt);
  EXPECT_EQ(serviceState("PyxaShift"), "RUNNING");
  // The event source is registered with the host as its message file.
  EXPECT_EQ(pyxa::platform::registeredEventMessageFile(),
            pyxa::platform::pathFromUtf8("C:\\Program Files\\Pyxa\\Factory\\PyxaService.exe"));
  // The host path and each value path are quoted because they contain spaces; the whole command
  // line goes to sc as one argument after "binPath=".
  const std::string binPath =
      "\"C:\\Program Files\\Pyxa\\Factory\\PyxaService.exe\" --service PyxaShift --node \"C:\\Program "
      "Files\\Pyxa\\Factory\\pyxa-shift\\pyxa-shift.exe\" --script \"C:\\Program "
      "Files\\Pyxa\\Factory\\pyxa-shift\\pyxa-shift.config.json\" --log "
      "\"C:\\ProgramData\\Pyxa\\Factory\\logs\\pyxa-shift-service.log\"";
  // The first query comes from the state check above and the last from the check after create. The
  // recovery settings reset after 86400 s and restart after 5, 15 and 60 s; all of them are set
  // before start.
  EXPECT_EQ(tools_.calls("sc.exe"),
            (std::vector<std::vector<std::string>>{
                {"query", "PyxaShift", "watch=absent"},
                {"queryex", "PyxaShift", "watch=absent"},
                {"create", "PyxaShift", "binPath=", binPath, "start=", "auto", "DisplayName=", "Pyxa Shift",
                 "watch=absent"},
                {"description", "PyxaShift", "Pyxa Shift — компонент Pyxa", "watch=absent"},
                {"failure", "PyxaShift", "reset=", "86400", "actions=", "restart/5000/restart/15000/restart/60000",
                 "watch=absent"},
                {"failureflag", "PyxaShift", "1", "watch=absent"},
                {"start", "PyxaShift", "watch=absent"},
                {"query", "PyxaShift", "watch=absent"},
            }));

  // Registered again: the service is kept and changed in place, never
  // deleted; a stopped one is started.
  fs::remove_all(tools_.log());
  // An empty log makes calls() show only this run. The record marks an existing service that is
  // stopped.
  fs::create_directories(tools_.log());
  pyxa::test::writeFile(tools_.log() / "service-PyxaShift", "1  STOPPED\n");
  EXPECT_EQ(create(), std::nullopt);
  EXPECT_EQ(serviceState("PyxaShift"), "RUNNING");
  std::vector<std::string> steps;
  for (const auto& call : tools_.calls("sc.exe")) steps.push_back(call[0]);
  // An existing service gets config in place of create, and there is no leading query because no
  // state check ran before this run.
  EXPECT_EQ(steps, (std::vector<std::string>{"queryex", "config", "description", "failure", "failureflag", "start",
                                             "query"}));
  // Call 1 is config; its argument at index 3 carries the same binPath that create got.
  EXPECT_EQ(tools_.calls("sc.exe")[1][3], binPath);

  // An sc.exe without `config` (Wine's): the stopped service is deleted and
  // created anew, the one way such a tool offers.
  fs::remove_all(tools_.log());
  fs::create_directories(tools_.log());
  pyxa::test::writeFile(tools_.log() / "service-PyxaShift", "1  STOPPED\n");
  env_.set("PYXA_SC_NO_CONFIG", "1");
  EXPECT_EQ(create(), std::nullopt);
  EXPECT_EQ(serviceState("PyxaShift"), "RUNNING");
  steps.clear();
  for (const auto& call : tools_.calls("sc.exe")) steps.push_back(call[0]);
  EXPECT_EQ(steps, (std::vector<std::string>{"queryex", "config", "delete", "create", "description", "failure",
                                             "failureflag", "start", "query"}));
}

// Each case installs PyxaNode from nothing with one fault, then checks the error text and the
// state left behind.
TEST_F(Services, FailuresCarryTheToolsOutput) {
  struct Case {
    const char* label;
    const char* variable;
    std::optional<std::string> path;
    const char* error;
    const char* state;  // afterwards
  };
  // A refused start leaves the created service STOPPED. Without sc.exe, the failed queryex counts
  // as not installed, so the exec error is reported for create.
  const Case cases[] = {
      {"create refused", "PYXA_SC_CREATE_FAIL", std::nullopt,
       "sc create: [SC] CreateService FAILED 1072:\r\n\r\nThe specified service has been marked for deletion.",
       "UNKNOWN"},
      {"start refused", "PYXA_SC_START_FAIL", std::nullopt,
       "sc start: [SC] StartService FAILED 1053:\r\n\r\nThe specified service has been marked for deletion.",
       "STOPPED"},
      {"no sc.exe", nullptr, "/usr/bin:/bin", "sc create: exec sc.exe: No such file or directory", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An earlier case may have created the service, so its record is removed first.
    fs::remove(tools_.log() / "service-PyxaNode");  // not installed
    // The message becomes the tool's output, and the error joins it after the "[SC] ... FAILED
    // code:" line.
    if (c.variable) env_.set(c.variable, "The specified service has been marked for deletion.");
    env_.set("PATH", c.path.value_or(tools_.path()));
    EXPECT_EQ(create("PyxaNode"), c.error);
    env_.set("PATH", tools_.path());
    if (c.variable) env_.set(c.variable, std::nullopt);
    EXPECT_EQ(serviceState("PyxaNode"), c.state);
  }
  // A failed create goes no further: only the run whose start failed set
  // the recovery settings.
  int flags = 0;
  // failureflag is counted over all three cases. Only the case with a refused start reached the
  // recovery settings.
  for (const auto& call : tools_.calls("sc.exe")) flags += call[0] == "failureflag";
  EXPECT_EQ(flags, 1);
}

}  // namespace
}  // namespace pyxa::installer
