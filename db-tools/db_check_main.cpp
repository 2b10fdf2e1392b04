// db-check: checks the working (PYXA_APP_*) and migration (PYXA_MIG_*)
// connections and prints one JSON line; on failure one message, status 2.
#include "db-tools/role_check.hpp"
#include "platform/platform.hpp"

#include <exception>

int main() {
  using namespace pyxa::dbtools;
  try {
    RoleCheckResult result = checkRoles(readCheckGroup("PYXA_APP"), readCheckGroup("PYXA_MIG"));
    pyxa::platform::writeStdout(checkJson(result) + "\n");
    return 0;
  } catch (const std::exception& e) {
    pyxa::platform::writeStderr(std::string(e.what()) + "\n");
    return 2;
  }
}
