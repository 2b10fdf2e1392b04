// The service host against the stand-in service manager, with a real child
// process: the status reports in order, the log file line by line, the stop
// path, and the program itself started from a console.
#include "platform/platform.hpp"
#include "platform/rotating_log.hpp"
#include "service-host/posix/service_manager_standin.hpp"
#include "service-host/service_host.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <regex>
#include <thread>

namespace {

using namespace pyxa::service;
using pyxa::test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

ServiceStatus status(std::uint32_t state, std::uint32_t accepted, std::uint32_t exitCode, std::uint32_t checkPoint,
                     std::uint32_t waitHint) {
  return {win32::ownProcess, state, accepted, exitCode, 0, checkPoint, waitHint};
}
const ServiceStatus kStartPending = status(win32::startPending, 0, 0, 1, 10000);
const ServiceStatus kRunning = status(win32::running, win32::acceptStop | win32::acceptShutdown, 0, 0, 0);
const ServiceStatus kStopPending = status(win32::stopPending, 0, 0, 1, 10000);
ServiceStatus stoppedWith(std::uint32_t exitCode) { return status(win32::stopped, 0, exitCode, 0, 0); }

// Prints a report list readably when a comparison fails.
std::string describe(const std::vector<ServiceStatus>& reports) {
  std::string out;
  for (const auto& r : reports)
    out += "{state " + std::to_string(r.currentState) + ", accepted " + std::to_string(r.controlsAccepted) +
           ", exit " + std::to_string(r.win32ExitCode) + ", check " + std::to_string(r.checkPoint) + ", hint " +
           std::to_string(r.waitHint) + "} ";
  return out;
}

fs::path childProgram() { return pyxa::platform::executablePath()->parent_path() / "service_child"; }

// The log split into lines: a host line is "<date> <time> [wrapper] <msg>\r";
// anything else is the child's.
struct LogLine {
  bool host;
  std::string text;  // the message of a host line, or the child's whole line
};
std::vector<LogLine> readLog(const fs::path& file) {
  static const std::regex hostLine(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[wrapper\] (.*)\r$)");
  std::vector<LogLine> lines;
  std::string text = fs::exists(file) ? pyxa::test::readFile(file) : "";
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    std::smatch m;
    if (std::regex_match(line, m, hostLine))
      lines.push_back({true, m[1]});
    else
      lines.push_back({false, line});
  }
  if (start != text.size()) lines.push_back({false, text.substr(start) + "<no line end>"});
  return lines;
}

std::string describe(const std::vector<LogLine>& lines) {
  std::string out;
  for (const auto& l : lines) out += (l.host ? "host: " : "child: ") + l.text + "\n";
  return out;
}

// The host's messages and the child's lines, each kind in its own order.
// Where the child's first lines fall against the host's started line is not
// fixed: the child writes into the log itself from its first moment, and the
// host writes its line once the start has returned.
struct SplitLog {
  std::vector<std::string> host;
  std::vector<std::string> child;
};
SplitLog splitLog(const std::vector<LogLine>& lines) {
  SplitLog split;
  for (const auto& l : lines) (l.host ? split.host : split.child).push_back(l.text);
  return split;
}

// The child's process id from the host's started line, or -1 for another line.
std::int64_t startedPid(const std::string& message) {
  static const std::regex started(R"(service started; child pid=([1-9][0-9]*))");
  std::smatch m;
  return std::regex_match(message, m, started) ? std::stoll(m[1]) : -1;
}

// One run of the host under the stand-in, on a thread of its own as the
// service manager's process would be.
class HostRun {
 public:
  HostRun(HostArgs args, ServiceManagerStandIn& manager) : args_(std::move(args)) {
    thread_ = std::thread([this, &manager] { exitCode_ = hostMain(argv(), manager); });
  }
  ~HostRun() { join(); }
  int join() {
    if (thread_.joinable()) thread_.join();
    return exitCode_;
  }

 private:
  std::vector<std::string> argv() const {
    return {"--service", args_.service, "--node", args_.node, "--script", args_.script, "--log", args_.log};
  }
  HostArgs args_;
  int exitCode_ = -1;
  std::thread thread_;
};

// A settings file for the test child and the arguments that run it.
HostArgs childArgs(const TempDir& dir, const std::string& script) {
  pyxa::test::writeFile(dir / "component" / "settings.txt", script);
  return {"PyxaTest", childProgram().string(), (dir / "component" / "settings.txt").string(),
          (dir / "logs" / "deep" / "service.log").string()};
}

bool logHas(const fs::path& file, const std::string& childLine) {
  for (const auto& l : readLog(file))
    if (!l.host && l.text == childLine) return true;
  return false;
}

bool processGone(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

TEST(ArgValue, FindsTheValueAfterTheName) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* name;
    const char* value;
  } cases[] = {
      {"plain", {"--service", "PyxaNode", "--log", "x.log"}, "--log", "x.log"},
      {"any letter case", {"--SCRIPT", "a.json"}, "--script", "a.json"},
      {"first match wins", {"--node", "a", "--node", "b"}, "--node", "a"},
      {"value taken whatever it is", {"--node", "--script", "x.js"}, "--node", "--script"},
      {"and the name is still looked at", {"--node", "--script", "x.js"}, "--script", "x.js"},
      {"name as the last argument", {"--service", "S", "--log"}, "--log", ""},
      {"absent", {"--service", "S"}, "--node", ""},
      {"empty list", {}, "--service", ""},
      {"no prefix match", {"--services", "S"}, "--service", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(argValue(c.args, c.name), c.value);
  }
}

TEST(HostLog, LineFormatAndAppending) {
  std::tm local{};
  local.tm_year = 2026 - 1900, local.tm_mon = 2, local.tm_mday = 5;
  local.tm_hour = 7, local.tm_min = 8, local.tm_sec = 9, local.tm_isdst = -1;
  auto at = std::chrono::system_clock::from_time_t(std::mktime(&local));
  EXPECT_EQ(hostLogLine(at, "service started; child pid=42"),
            "2026-03-05 07:08:09 [wrapper] service started; child pid=42\r\n");

  TempDir dir;
  const fs::path log = dir / "a" / "b" / "service.log";
  appendLog(log.string(), "first");
  appendLog(log.string(), "вторая строка");
  auto lines = readLog(log);
  ASSERT_EQ(lines.size(), 2u) << describe(lines);
  EXPECT_TRUE(lines[0].host && lines[0].text == "first");
  EXPECT_TRUE(lines[1].host && lines[1].text == "вторая строка");

  // No path: nothing is written anywhere. A path that cannot be opened (a
  // folder): the line is dropped without a report.
  appendLog("", "nowhere");
  fs::create_directories(dir / "folder.log");
  appendLog((dir / "folder.log").string(), "dropped");
  EXPECT_TRUE(fs::is_directory(dir / "folder.log"));
  EXPECT_TRUE(fs::is_empty(dir / "folder.log"));
}

TEST(HostLog, ChildOutputIsCutIntoWholeLines) {
  std::vector<std::string> written;
  ChildOutputLines lines([&written](std::string_view line) { written.emplace_back(line); });
  lines.feed("one\r\ntw");
  lines.feed("o\nthree\nfo");
  EXPECT_EQ(written, (std::vector<std::string>{"one\r\n", "two\n", "three\n"}));
  const std::string longLine(ChildOutputLines::MAX_LINE_BYTES + 10, 'x');
  lines.feed("ur\n" + longLine + "\n");
  ASSERT_EQ(written.size(), 6u);
  EXPECT_EQ(written[3], "four\n");
  EXPECT_EQ(written[4], std::string(ChildOutputLines::MAX_LINE_BYTES, 'x'));  // a bound, then the rest
  EXPECT_EQ(written[5], std::string(10, 'x') + "\n");
  lines.feed("no line end");
  lines.finish();
  EXPECT_EQ(written.back(), "no line end");
  lines.finish();
  EXPECT_EQ(written.size(), 7u);
}

TEST(HostSignals, StopIsOneShotAndTheQueueHasOnePlace) {
  HostSignals signals;
  EXPECT_TRUE(signals.offerChildEnd(7));
  EXPECT_FALSE(signals.offerChildEnd(8));  // the place is taken; returns at once
  std::uint32_t code = 0;
  EXPECT_EQ(signals.waitFirst(code), HostSignals::Event::childEnded);
  EXPECT_EQ(code, 7u);
  signals.requestStop();
  signals.requestStop();
  EXPECT_EQ(signals.waitFirst(code), HostSignals::Event::stopRequested);  // the stop wins
  HostSignals empty;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(empty.waitChildEnd(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
}

TEST(ServiceHost, ChildThatEndsByItselfStopsTheService) {
  struct Case {
    const char* label;
    const char* lastCommand;
    std::uint32_t serviceExit;
    const char* endText;
  } cases[] = {
      {"clean end", "exit 0", 0, "child exited: <nil>"},
      {"failure", "exit 1", 1, "child exited: exit status 1"},
      {"other failure code", "exit 3", 1, "child exited: exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    HostArgs args = childArgs(dir, std::string("out hello\nerr oops\ncwd\nargc\n") + c.lastCommand + "\n");
    ServiceManagerStandIn manager;
    EXPECT_EQ(HostRun(args, manager).join(), 0);
    EXPECT_EQ(manager.dispatchedName(), "PyxaTest");
    EXPECT_EQ(manager.registeredName(), "PyxaTest");
    auto reports = manager.reports();
    EXPECT_EQ(reports, (std::vector<ServiceStatus>{kStartPending, kRunning, stoppedWith(c.serviceExit)}))
        << describe(reports);

    // The end line comes last: it is written after the child has ended.
    // The child's lines are unchanged, with its working directory being the
    // settings file's folder and that file its one argument.
    const auto lines = readLog(args.log);
    const auto [host, child] = splitLog(lines);
    ASSERT_EQ(host.size(), 2u) << describe(lines);
    EXPECT_GT(startedPid(host[0]), 0) << host[0];
    EXPECT_EQ(host[1], c.endText);
    EXPECT_TRUE(lines.back().host && lines.back().text == c.endText) << describe(lines);
    EXPECT_EQ(child, (std::vector<std::string>{"hello", "oops", "cwd=" + (dir / "component").string(), "argc=1"}));
  }
}

// A child ended from outside (Task Manager, or the end of its job) is a
// failure: STOPPED with exit code 1, so that the service manager's recovery
// actions run, and its status in the log.
TEST(ServiceHost, ChildEndedFromOutsideIsAFailure) {
  TempDir dir;
  HostArgs args = childArgs(dir, "out up\nhang\n");
  ServiceManagerStandIn manager;
  HostRun run(args, manager);
  ASSERT_TRUE(manager.waitForState(win32::running, 10s));
  std::int64_t pid = -1;
  for (int i = 0; i < 10000 && pid < 0; ++i) {
    for (const auto& l : readLog(args.log))
      if (l.host && startedPid(l.text) > 0) pid = startedPid(l.text);
    if (pid < 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  EXPECT_EQ(run.join(), 0);
  auto reports = manager.reports();
  EXPECT_EQ(reports, (std::vector<ServiceStatus>{kStartPending, kRunning, stoppedWith(1)})) << describe(reports);
  const auto lines = readLog(args.log);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().host && lines.back().text == "child exited: exit status 137") << describe(lines);
}

// The service log rotates at the agent's size with the child's lines in it:
// every line whole, in one of the two files, none lost.
TEST(ServiceHost, ServiceLogRotatesBySize) {
  TempDir dir;
  const int count = 200000;  // about 11 MB: one rotation at 10 MiB
  HostArgs args = childArgs(dir, "burst " + std::to_string(count) + "\nexit 0\n");
  ServiceManagerStandIn manager;
  EXPECT_EQ(HostRun(args, manager).join(), 0);
  fs::path older = args.log;
  older += ".1";
  ASSERT_TRUE(fs::exists(older));
  EXPECT_GE(fs::file_size(older), pyxa::platform::LOG_DEFAULT_MAX_BYTES);
  static const std::regex childLine(R"(child line \d{5,6} of the burst, padded to a fair length)");
  std::size_t childLines = 0;
  std::vector<std::string> host;
  for (const fs::path& file : {older, fs::path(args.log)}) {
    for (const auto& l : readLog(file)) {
      if (l.host) {
        host.push_back(l.text.substr(0, l.text.find(';')));
        continue;
      }
      EXPECT_TRUE(std::regex_match(l.text, childLine)) << "broken line: " << l.text;
      ++childLines;
    }
  }
  EXPECT_EQ(childLines, static_cast<std::size_t>(count));
  EXPECT_EQ(host, (std::vector<std::string>{"service started", "child exited: <nil>"}));
}

TEST(ServiceHost, StopAndShutdownEndTheChildAtOnce) {
  struct Case {
    const char* label;
    std::uint32_t control;
  } cases[] = {{"stop", win32::controlStop}, {"shutdown", win32::controlShutdown}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    HostArgs args = childArgs(dir, "out ready\nhang\n");
    ServiceManagerStandIn manager;
    HostRun run(args, manager);
    ASSERT_TRUE(manager.waitForState(win32::running, 10s));
    for (int i = 0; i < 200 && !logHas(args.log, "ready"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(logHas(args.log, "ready"));

    // Interrogation is answered and reports nothing.
    EXPECT_EQ(manager.control(win32::controlInterrogate), win32::noError);
    EXPECT_EQ(manager.reports().size(), 2u);

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(manager.control(c.control), win32::noError);
    EXPECT_EQ(manager.control(c.control), win32::noError);  // a second one does nothing more
    EXPECT_EQ(run.join(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    auto reports = manager.reports();
    EXPECT_EQ(reports, (std::vector<ServiceStatus>{kStartPending, kRunning, kStopPending, stoppedWith(0)}))
        << describe(reports);
    const auto lines = readLog(args.log);
    const auto [host, child] = splitLog(lines);
    ASSERT_EQ(host.size(), 2u) << describe(lines);
    EXPECT_EQ(host[1], "stop requested");
    EXPECT_TRUE(lines.back().host) << describe(lines);
    EXPECT_EQ(child, std::vector<std::string>{"ready"});
    const std::int64_t pid = startedPid(host[0]);
    ASSERT_GT(pid, 0) << host[0];
    EXPECT_TRUE(processGone(pid)) << "child " << pid << " still there";
  }
}

TEST(ServiceHost, FailuresBeforeRunningReportTheirExitCode) {
  struct Case {
    const char* label;
    void (*change)(HostArgs&, const TempDir&);
    std::vector<ServiceStatus> reports;
    std::vector<std::string> log;  // host messages, in order
  } cases[] = {
      {"no runtime path", [](HostArgs& a, const TempDir&) { a.node.clear(); },
       {kStartPending, stoppedWith(2)}, {"missing --node or --script"}},
      {"no script path", [](HostArgs& a, const TempDir&) { a.script.clear(); },
       {kStartPending, stoppedWith(2)}, {"missing --node or --script"}},
      {"log is a folder", [](HostArgs& a, const TempDir&) { fs::create_directories(a.log); },
       {kStartPending, stoppedWith(3)}, {}},
      {"no log path", [](HostArgs& a, const TempDir&) { a.log.clear(); },
       {kStartPending, stoppedWith(3)}, {}},
      {"runtime missing", [](HostArgs& a, const TempDir& d) { a.node = (d / "no-such-runtime").string(); },
       {kStartPending, stoppedWith(4)}, {"node start failed: No such file or directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    HostArgs args = childArgs(dir, "exit 0\n");
    const fs::path logFile = args.log;
    c.change(args, dir);
    ServiceManagerStandIn manager;
    EXPECT_EQ(HostRun(args, manager).join(), 0);
    auto reports = manager.reports();
    EXPECT_EQ(reports, c.reports) << describe(reports);
    std::vector<std::string> messages;
    if (fs::is_regular_file(logFile))
      for (const auto& l : readLog(logFile)) messages.push_back(l.host ? l.text : "child: " + l.text);
    EXPECT_EQ(messages, c.log);
  }
}

// Start failures and ends of the child that no stop asked for also go to the
// Application event log under the one source; a stop writes nothing there.
TEST(ServiceHost, StartFailuresAndUnexpectedEndsGoToTheEventLog) {
  using pyxa::platform::EventType;
  struct Case {
    const char* label;
    const char* script;
    bool missingRuntime;
    bool stop;
    std::vector<std::pair<EventType, std::string>> events;  // type and the text's start
  } cases[] = {
      {"child fails", "exit 3\n", false, false, {{EventType::error, "PyxaTest: "}}},
      {"child ends cleanly", "exit 0\n", false, false, {{EventType::warning, "PyxaTest: "}}},
      {"runtime missing", "exit 0\n", true, false, {{EventType::error, "PyxaTest: "}}},
      {"stopped", "hang\n", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    HostArgs args = childArgs(dir, c.script);
    if (c.missingRuntime) args.node = (dir / "no-such-runtime").string();
    pyxa::platform::clearRecordedEvents();
    ServiceManagerStandIn manager;
    HostRun run(args, manager);
    if (c.stop) {
      ASSERT_TRUE(manager.waitForState(win32::running, 10s));
      manager.control(win32::controlStop);
    }
    EXPECT_EQ(run.join(), 0);
    const auto events = pyxa::platform::recordedEvents();
    ASSERT_EQ(events.size(), c.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].source, "Pyxa Factory");
      EXPECT_EQ(events[i].type, c.events[i].first);
      EXPECT_EQ(events[i].text.rfind(c.events[i].second + args.node, 0), 0u) << events[i].text;
    }
  }
}

TEST(ServiceHost, FailedRegistrationReportsNothing) {
  TempDir dir;
  HostArgs args = childArgs(dir, "exit 0\n");
  ServiceManagerStandIn manager;
  manager.failRegistration(5);
  EXPECT_EQ(HostRun(args, manager).join(), 0);
  EXPECT_TRUE(manager.reports().empty());
  auto lines = readLog(args.log);
  ASSERT_EQ(lines.size(), 1u) << describe(lines);
  EXPECT_EQ(lines[0].text, "RegisterServiceCtrlHandlerEx failed: Access is denied.");
}

TEST(ServiceHost, DispatcherFailuresEndWithStatus1) {
  struct Case {
    const char* label;
    ServiceManagerStandIn::Mode mode;
    std::uint32_t dispatcherError;
    std::string service;
    const char* message;
  } cases[] = {
      {"from a console", ServiceManagerStandIn::Mode::console, 0, "PyxaNode",
       "PyxaService.exe должен запускаться диспетчером служб Windows"},
      {"no service name", ServiceManagerStandIn::Mode::serviceManager, 0, "", "service name is empty"},
      {"other dispatcher error", ServiceManagerStandIn::Mode::serviceManager, 1083, "PyxaNode",
       "StartServiceCtrlDispatcherW: The executable program that this service is configured to run in does not "
       "implement the service."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    ServiceManagerStandIn manager(c.mode);
    if (c.dispatcherError) manager.failDispatcher(c.dispatcherError);
    std::vector<std::string> argv = {"--service", c.service, "--log", (dir / "logs" / "s.log").string()};
    EXPECT_EQ(hostMain(argv, manager), 1);
    EXPECT_TRUE(manager.reports().empty());
    auto lines = readLog(dir / "logs" / "s.log");
    ASSERT_EQ(lines.size(), 1u) << describe(lines);
    EXPECT_TRUE(lines[0].host);
    EXPECT_EQ(lines[0].text, c.message);
  }
}

// The host's own line, written while the child writes as fast as it can,
// leaves every line of both kinds whole.
TEST(ServiceHost, LinesOfBothKindsStayWhole) {
  TempDir dir;
  HostArgs args = childArgs(dir, "burst 30000\nhang\n");
  ServiceManagerStandIn manager;
  HostRun run(args, manager);
  ASSERT_TRUE(manager.waitForState(win32::running, 10s));
  while (!logHas(args.log, "child line 00100 of the burst, padded to a fair length"))
    std::this_thread::sleep_for(1ms);
  manager.control(win32::controlStop);
  EXPECT_EQ(run.join(), 0);
  static const std::regex childLine(R"(child line \d{5} of the burst, padded to a fair length)");
  auto lines = readLog(args.log);
  std::vector<std::string> host;
  std::size_t childLines = 0;
  for (const auto& l : lines) {
    if (l.host) {
      host.push_back(l.text.substr(0, l.text.find(';')));
    } else {
      EXPECT_TRUE(std::regex_match(l.text, childLine)) << "broken line: " << l.text;
      ++childLines;
    }
  }
  EXPECT_EQ(host, (std::vector<std::string>{"service started", "stop requested"}));
  EXPECT_GE(childLines, 100u);
}

// The program itself, run from a console: no service manager answers.
TEST(ServiceHostProgram, FromAConsoleItSaysSoAndEndsWith1) {
  TempDir dir;
  const fs::path log = dir / "logs" / "pyxa-node-service.log";
  int status = 0;
  std::string out = pyxa::test::runCommand((pyxa::test::binDir() / "PyxaService").string() +
                                               " --SERVICE PyxaNode --node x --script y --LOG " + log.string(),
                                           status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "PyxaService.exe должен запускаться диспетчером служб Windows\n");
  auto lines = readLog(log);
  ASSERT_EQ(lines.size(), 1u) << describe(lines);
  EXPECT_TRUE(lines[0].host);
  EXPECT_EQ(lines[0].text, "PyxaService.exe должен запускаться диспетчером служб Windows");
}

}  // namespace
