#include "pyxa-node/outbound_connect.hpp"
