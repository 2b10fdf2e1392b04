// The installer's run: administrator rights, banner, settings, layout, free
// space, old services, unpacking and verification, then the later stages of
// the stage table, the summary and the pauses. The first error ends the run
// through the fatal routine, which names the stage and waits for Enter.
#pragma once

#include "installer/error.hpp"
#include "installer/local_config.hpp"
#include "installer/paths.hpp"
#include "installer/provision/db_roles.hpp"
#include "installer/provision/settings_files.hpp"
#include "installer/tools.hpp"
#include "platform/file_security.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pyxa::installer {

inline constexpr const char* kVersionLabel = "Pyxa_309";
inline constexpr const char* kAppAddress = "https://127.0.0.1:3100/index.html";
inline constexpr std::uint64_t kMinFreeBytes = 700ull * 1024 * 1024;

#ifdef _WIN32
inline constexpr const char* kExeSuffix = ".exe";
#else
inline constexpr const char* kExeSuffix = "";
#endif

// The four folders of an installation.
struct Layout {
  std::string installFolder;  // <ProgramFiles>\Pyxa\Factory
  std::string dataFolder;     // <ProgramData>\Pyxa\Factory
  std::string logsFolder;     // <data folder>\logs
  std::string certsFolder;    // <data folder>\certs
};

// The layout from the values of ProgramFiles and ProgramData; an unset or
// empty value falls back to "C:\Program Files" / "C:\ProgramData" in the
// Windows style and to "/opt" / "/var/opt" in the POSIX style.
Layout computeLayout(const std::optional<std::string>& programFiles, const std::optional<std::string>& programData,
                     PathStyle style = kNativePaths);

// One of the two services and the files that go with it.
struct ServicePlan {
  std::string name;         // PyxaNode
  std::string displayName;  // "Pyxa Node"
  std::string program;      // <install>\pyxa-node\pyxa-node.exe
  std::string settingsFile; // <install>\pyxa-node\pyxa-node.config.json
  std::string hostLog;      // <logs>\pyxa-node-service.log
};
ServicePlan nodeService(const Layout& layout);
ServicePlan shiftService(const Layout& layout);
// <install>\PyxaService.exe
std::string serviceHostPath(const Layout& layout);

// What the run reads and writes outside itself; the defaults are the real
// console, clock and volume query; the program sets the embedded archive.
struct InstallerIo {
  std::function<void(std::string_view)> write;
  std::function<void()> waitForEnter;
  Sleeper sleep;
  std::function<std::uint64_t(const std::string&)> diskFreeBytes;
  std::span<const std::byte> payload;  // the archive to unpack
  std::optional<std::string> executable;  // this program's full path
  // Started by an earlier copy to gain administrator rights (the marker
  // argument): such a copy never starts another one.
  bool elevatedCopy = false;
  // Owners and protected files and folders; tests record what is asked.
  platform::FileSecurity* fileSecurity = nullptr;  // nullptr: the system's
  std::string ownAccount;  // the account the installer runs as (SID text)
};
// The real console, clock, volume query, file security and account; no
// payload, not an elevated copy.
InstallerIo defaultInstallerIo();

// The values that pass from stage to stage.
struct InstallRun {
  const InstallerIo& io;
  LoadedConfig settings;
  Layout layout;
  DbRoleResult roles;
  // The local certificate's PFX file and pass phrase; empty until a
  // certificate stage makes them.
  std::string pfxPath;
  std::string pfxPassphrase;
};

// The central servers' address and the node secret this installer was built
// with (CMake cache variables PYXA_CENTRAL_ADDRESS and PYXA_NODE_SECRET).
BuildSettings buildSettings();

// One step after the layout: its stage label (nullptr: its failure is
// ignored) and what it does.
struct Stage {
  const char* label;
  Error (*run)(InstallRun&);
};
// The stages in their order: old services, unpacking, integrity, database
// roles, the certificate, the two settings files and their restriction,
// the services and the shortcut.
std::span<const Stage> installStages();

// The whole run; returns the process's exit code (0 after an installation
// or a hand-over to the elevated copy, 1 after a fatal error).
int runInstaller(const InstallerIo& io);

}  // namespace pyxa::installer
