// pyxa-installer: installs the factory side from the archive it carries.
// It takes no arguments; the copy it starts to gain administrator rights
// gets one marker argument (kElevatedMarker).
#include "installer/driver.hpp"
#include "installer/payload.hpp"

#include "platform/platform.hpp"

#include <algorithm>

#ifdef _WIN32
int wmain(int, wchar_t**) {
  const auto args = pyxa::platform::programArguments(0, nullptr);
#else
int main(int argc, char** argv) {
  const auto args = pyxa::platform::programArguments(argc, argv);
#endif
  auto io = pyxa::installer::defaultInstallerIo();
  io.elevatedCopy = std::find(args.begin(), args.end(), pyxa::installer::kElevatedMarker) != args.end();
  io.payload = pyxa::installer::embeddedPayload();
  return pyxa::installer::runInstaller(io);
}
