// db-auto-setup: reads PYXA_ADMIN_* from the environment, prepares the three
// database roles and prints one JSON object with the new passwords (no line
// break after it). On failure: one message on the error output, status 2.
#include "db-tools/role_setup.hpp"
#include "platform/platform.hpp"

#include <exception>

int main() {
  using namespace pyxa::dbtools;
  try {
    ConnectionParams admin = readAdminSettings();
    std::string json = resultJson(setupRoles(admin));
    pyxa::platform::writeStdout(json);
    return 0;
  } catch (const std::exception& e) {
    pyxa::platform::writeStderr(std::string(e.what()) + "\n");
    return 2;
  }
}
