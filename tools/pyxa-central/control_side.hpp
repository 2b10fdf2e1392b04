// The control side of pyxa-central: the "/wss/control" endpoint of the
// central control server as the node agent sees it. It accepts the hello that
// carries the configured node secret and answers hello_ack (factory code, a
// new data token, the maintenance window), answers heartbeats, reports every
// frame it receives, and pushes frames on command.
#pragma once

#include "tools/pyxa-central/central.hpp"

#include <memory>

namespace pyxa::central {

std::unique_ptr<Side> makeControlSide(Central& central);

}  // namespace pyxa::central
