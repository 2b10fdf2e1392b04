#include "pyxa-node/data_client.hpp"
