#include "pyxa-node/entry_door.hpp"
