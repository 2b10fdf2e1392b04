// The data side of pyxa-central: the "/wss/data" endpoint of the central data
// server as the node agent sees it. It accepts a hello whose data token the
// control side issued, answers each http_request by asking a local HTTP
// origin (one http_response for small bodies, start/chunk/end for large or
// open-ended ones), and sends database frames on command, reporting replies.
//
// The origin is "http://host:port", from the environment variable
// PYXA_CENTRAL_ORIGIN or the command "data origin <url>".
#pragma once

#include "tools/pyxa-central/central.hpp"

#include <memory>

namespace pyxa::central {

std::unique_ptr<Side> makeDataSide(Central& central);

}  // namespace pyxa::central
