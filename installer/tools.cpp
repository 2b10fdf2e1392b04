#include "installer/tools.hpp"

#include "installer/paths.hpp"
#include "platform/platform.hpp"
#include "platform/tool_text.hpp"

#include <thread>

namespace pyxa::installer {

namespace {

constexpr const char* kPowerShell = "powershell.exe";
constexpr const char* kSc = "sc.exe";

ToolObserver& observer() {
  static ToolObserver current;
  return current;
}

Error runWith(const std::string& tool, const std::vector<std::string>& args, std::string* output,
              platform::Output mode) {
  platform::ProcessSpec spec;
  spec.program = platform::systemToolPath(tool);
  spec.args = args;
  spec.output = mode;
  platform::ProcessResult result;
  const auto ec = platform::run(spec, result);
  if (observer()) {
    observer()(platform::windowsCommandLine(platform::pathToUtf8(spec.program), args),
               ec ? "exec: " + platform::errorText(ec) : "exit code " + std::to_string(result.exitCode));
  }
  if (ec) return "exec " + tool + ": " + platform::errorText(ec);
  // The system's tools write in the console's code page, not in UTF-8.
  if (output) *output = platform::toolOutputText(result.output);
  if (result.exitCode != 0) return "exit status " + std::to_string(result.exitCode);
  return std::nullopt;
}

}  // namespace

void setToolObserver(ToolObserver next) { observer() = std::move(next); }

void realSleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

Error runTool(const std::string& tool, const std::vector<std::string>& args, std::string* output) {
  return runWith(tool, args, output, output ? platform::Output::capture : platform::Output::discard);
}

// Asked of the system itself: a PowerShell that cannot answer (Constrained
// Language Mode) must not make an administrator look like a user.
bool isAdmin() { return platform::isAdministrator(); }

std::string runAsCommand(const std::string& executable) {
  std::string quoted;
  for (const char c : executable) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return "Start-Process -FilePath '" + quoted + "' -ArgumentList '" + kElevatedMarker + "' -Verb RunAs";
}

Error restartAsAdmin(const std::string& executable) {
  return runTool(kPowerShell, {"-NoProfile", "-Command", runAsCommand(executable)});
}

namespace {

// The text after "<field> :" on the line that starts with the field name,
// trimmed; empty when there is no such line.
std::string queryField(const std::string& output, std::string_view field) {
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + pos, end - pos);
    pos = end + 1;
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos || line.substr(start, field.size()) != field) continue;
    const std::size_t colon = line.find(':', start + field.size());
    if (colon == std::string_view::npos || line.substr(start + field.size(), colon - start - field.size())
                                                   .find_first_not_of(" \t") != std::string_view::npos)
      continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

}  // namespace

ServiceQuery parseServiceQuery(const std::string& output, const Error& error) {
  ServiceQuery query;
  if (output.find("1060") != std::string::npos || (error && *error == "exit status 1060")) return query;
  // A failed query that prints nothing (Wine's sc.exe for a service it
  // does not know, or no sc.exe at all) cannot name a service either.
  if (error && output.find_first_not_of(" \t\r\n") == std::string::npos) return query;
  query.installed = true;
  // "4  RUNNING": the state's number, then its name.
  const std::string state = queryField(output, "STATE");
  const std::size_t name = state.find_first_of(" \t");
  if (name != std::string::npos) {
    const std::size_t begin = state.find_first_not_of(" \t", name);
    if (begin != std::string::npos) query.state = state.substr(begin, state.find_first_of(" \t", begin) - begin);
  }
  const std::string pid = queryField(output, "PID");
  if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos && pid.size() < 10)
    query.pid = std::stoul(pid);
  return query;
}

ServiceQuery queryService(const std::string& name) {
  std::string output;
  const Error error = runTool(kSc, {"queryex", name}, &output);
  ServiceQuery query = parseServiceQuery(output, error);
  if (query.installed || output.find("1060") != std::string::npos) return query;
  // An sc.exe without `queryex` (Wine's) fails without a word: the state
  // then comes from `sc query`, without the process.
  output.clear();
  return parseServiceQuery(output, runTool(kSc, {"query", name}, &output));
}

Error stopService(const std::string& name, const Sleeper& sleep) {
  const auto polls = kServiceStopLimit / kServiceStopPoll;
  ServiceQuery query;
  for (auto poll = 0 * polls;; ++poll) {
    query = queryService(name);
    if (!query.installed) return std::nullopt;
    if (query.state == "STOPPED" && query.pid == 0) return std::nullopt;
    if (poll == polls) break;
    if (query.state != "STOPPED" && query.state != "STOP_PENDING") (void)runTool(kSc, {"stop", name});
    sleep(kServiceStopPoll);
  }
  return "служба " + name + " не остановилась за " + std::to_string(kServiceStopLimit.count()) + " с (состояние " +
         (query.state.empty() ? std::string("неизвестно") : query.state) +
         (query.pid != 0 ? ", процесс " + std::to_string(query.pid) : std::string()) + ")";
}

std::string serviceState(const std::string& name) {
  std::string output;
  (void)runTool(kSc, {"query", name}, &output);
  if (output.find("RUNNING") != std::string::npos) return "RUNNING";
  if (output.find("STOPPED") != std::string::npos) return "STOPPED";
  return "UNKNOWN";
}

}  // namespace pyxa::installer
