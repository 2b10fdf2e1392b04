#include "installer/provision/services.hpp"

#include "installer/provision/certificate.hpp"
#include "installer/provision/event_source.hpp"
#include "installer/tools.hpp"

#include <vector>

namespace pyxa::installer {

namespace {

// Runs one sc.exe step whose failure stops the registration.
Error scStep(const char* step, const std::vector<std::string>& args) {
  std::string output;
  const Error error = runTool("sc.exe", args, &output);
  if (!error) return std::nullopt;
  return std::string("sc ") + step + ": " + toolFailureText(*error, output);
}

}  // namespace

std::string serviceBinPath(const std::string& name, const std::string& host, const std::string& program,
                           const std::string& settingsFile, const std::string& log) {
  return "\"" + host + "\" --service " + name + " --node \"" + program + "\" --script \"" + settingsFile +
         "\" --log \"" + log + "\"";
}

Error registerService(const std::string& name, const std::string& displayName, const std::string& host,
                      const std::string& program, const std::string& settingsFile, const std::string& log) {
  const std::string binPath = serviceBinPath(name, host, program, settingsFile, log);
  if (auto error = registerEventSource(host)) return error;
  // A registered service is kept and changed in place: deleting it would
  // leave the machine without it whenever the new registration fails
  // (a deletion still pending while services.msc is open, error 1072).
  const std::vector<std::string> settings = {"binPath=", binPath, "start=", "auto", "DisplayName=", displayName};
  const auto withStep = [&](const char* step) {
    std::vector<std::string> args = {step, name};
    args.insert(args.end(), settings.begin(), settings.end());
    return args;
  };
  bool create = !queryService(name).installed;
  if (!create) {
    std::string output;
    const Error error = runTool("sc.exe", withStep("config"), &output);
    if (error && output.find_first_not_of(" \t\r\n") == std::string::npos && error->starts_with("exit status")) {
      // An sc.exe without `config` (Wine's) fails without a word; the only
      // way it offers is to delete the stopped service and create it anew.
      (void)runTool("sc.exe", {"delete", name});
      create = true;
    } else if (error) {
      return "sc config: " + toolFailureText(*error, output);
    }
  }
  if (create) {
    if (auto error = scStep("create", withStep("create"))) return error;
  }
  (void)runTool("sc.exe", {"description", name, displayName + " — компонент Pyxa"});
  (void)runTool("sc.exe", {"failure", name, "reset=", "86400", "actions=", "restart/5000/restart/15000/restart/60000"});
  (void)runTool("sc.exe", {"failureflag", name, "1"});
  return scStep("start", {"start", name});
}

}  // namespace pyxa::installer
