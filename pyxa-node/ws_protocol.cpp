#include "pyxa-node/ws_protocol.hpp"
