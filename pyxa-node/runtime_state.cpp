#include "pyxa-node/runtime_state.hpp"
