#include "pyxa-node/migration.hpp"
