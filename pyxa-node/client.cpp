#include "pyxa-node/client.hpp"
