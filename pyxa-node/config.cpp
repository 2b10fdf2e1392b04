#include "pyxa-node/config.hpp"
