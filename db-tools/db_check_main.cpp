// db-check: checks the working (PYXA_APP_*) and migration (PYXA_MIG_*)
// connections and prints one JSON line; on failure one message, status 2.
#include "db-tools/role_check.hpp"

#include <cstdio>
#include <exception>

int main() {
  using namespace pyxa::dbtools;
  try {
    RoleCheckResult result = checkRoles(readCheckGroup("PYXA_APP"), readCheckGroup("PYXA_MIG"));
    std::printf("%s\n", checkJson(result).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
