#include "pyxa-node/shift_switch.hpp"
