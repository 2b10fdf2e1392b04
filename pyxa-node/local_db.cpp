#include "pyxa-node/local_db.hpp"
