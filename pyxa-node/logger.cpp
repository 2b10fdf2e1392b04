#include "pyxa-node/logger.hpp"
