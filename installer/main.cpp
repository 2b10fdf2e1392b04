// pyxa-installer: installs the factory side from the archive it carries.
// It takes no arguments.
#include "installer/driver.hpp"
#include "installer/payload.hpp"

#ifdef _WIN32
int wmain() {
#else
int main() {
#endif
  auto io = pyxa::installer::defaultInstallerIo();
  io.payload = pyxa::installer::embeddedPayload();
  return pyxa::installer::runInstaller(io);
}
