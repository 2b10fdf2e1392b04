#include "pyxa-node/byte_stream.hpp"
