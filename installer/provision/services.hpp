// Registration of one Windows service through sc.exe: created (or, when
// already registered, changed in place with `sc config`) to start with the
// machine under the service host, described, given the recovery settings
// (restart after 5, 15 and 60 s; a non-zero stop counts as a failure), then
// started. Stopping and the state queries are in tools.hpp.
#pragma once

#include "installer/error.hpp"

#include <string>

namespace pyxa::installer {

// The host's command line: "<host>" --service <name> --node "<program>"
// --script "<settings file>" --log "<log>". The name is the one value
// without quotes.
std::string serviceBinPath(const std::string& name, const std::string& host, const std::string& program,
                           const std::string& settingsFile, const std::string& log);

// Errors: "sc create: ", "sc config: " or "sc start: " followed by the
// tool's trimmed output (or, when it cannot be started, the system's text).
Error registerService(const std::string& name, const std::string& displayName, const std::string& host,
                      const std::string& program, const std::string& settingsFile, const std::string& log);

}  // namespace pyxa::installer
