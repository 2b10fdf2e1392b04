// The installer's run: administrator rights, banner, settings, layout, free
// space, then the stage table (each stage's line printed as it starts), the
// summary and the pauses. The first error ends the run through the fatal
// routine, which names the stage, waits for Enter and gives the stage's
// exit code; services that are not running at the end do the same.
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

// The process's exit codes: 0 after a complete installation (and after
// the hand-over to the elevated copy), one code for each stage that can stop
// the run, and one for a run whose services did not come up. They stay clear
// of 1 (any failure of a program) and of 1641 and 3010, which installers use
// for "a restart is needed"; the README lists them.
enum ExitCode : int {
  kExitSuccess = 0,
  kExitAdminRights = 10,
  kExitSettings = 11,
  kExitDataFolders = 12,
  kExitFreeSpace = 13,
  kExitStopServices = 14,
  kExitUnpacking = 15,
  kExitIntegrity = 16,
  kExitDatabaseRoles = 17,
  kExitCertificate = 18,
  kExitNodeSettings = 19,
  kExitShiftSettings = 20,
  kExitNodeSettingsAccess = 21,
  kExitShiftSettingsAccess = 22,
  kExitNodeService = 23,
  kExitShiftService = 24,
  kExitShortcut = 25,
  kExitExchange = 26,
  kExitServiceNotRunning = 30,
};

// One step after the layout: its stage label (the one the error lines
// name), the progress line printed as it starts, its exit code and what it
// does.
struct Stage {
  const char* label;
  const char* progress;
  ExitCode exitCode;
  Error (*run)(InstallRun&);
};
// The stages in their order: old services stopped, unpacking and integrity
// in the staging folder, its exchange with the install folder, database
// roles, the certificate, the two settings files and their restriction,
// the services and the shortcut.
std::span<const Stage> installStages();

// How many last lines of a host log the summary shows for a service that
// is not running.
inline constexpr std::size_t kHostLogTailLines = 10;

// The whole run; returns the process's exit code (ExitCode).
int runInstaller(const InstallerIo& io);

}  // namespace pyxa::installer
