#include "installer/tools.hpp"

#include "installer/paths.hpp"
#include "platform/platform.hpp"

#include <thread>

namespace pyxa::installer {

namespace {

constexpr const char* kPowerShell = "powershell.exe";
constexpr const char* kSc = "sc.exe";

Error runWith(const std::string& tool, const std::vector<std::string>& args, std::string* output,
              platform::Output mode) {
  platform::ProcessSpec spec;
  spec.program = platform::systemToolPath(tool);
  spec.args = args;
  spec.output = mode;
  platform::ProcessResult result;
  if (auto ec = platform::run(spec, result)) return "exec " + tool + ": " + platform::errorText(ec);
  if (output) *output = std::move(result.output);
  if (result.exitCode != 0) return "exit status " + std::to_string(result.exitCode);
  return std::nullopt;
}

}  // namespace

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

void stopDeleteService(const std::string& name, const Sleeper& sleep) {
  (void)runTool(kSc, {"stop", name});
  sleep(std::chrono::milliseconds(800));
  (void)runTool(kSc, {"delete", name});
  sleep(std::chrono::milliseconds(400));
}

std::string serviceState(const std::string& name) {
  std::string output;
  (void)runTool(kSc, {"query", name}, &output);
  if (output.find("RUNNING") != std::string::npos) return "RUNNING";
  if (output.find("STOPPED") != std::string::npos) return "STOPPED";
  return "UNKNOWN";
}

}  // namespace pyxa::installer
