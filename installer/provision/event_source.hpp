// The services' source in the Windows Application event log, whose messages
// come from the service host's message resource.
#pragma once

#include "installer/error.hpp"

#include <string>

namespace pyxa::installer {

// Registers the source with `host` (PyxaService.exe) as its message file.
// Error: "журнал событий: " and the system's text.
Error registerEventSource(const std::string& host);

}  // namespace pyxa::installer
