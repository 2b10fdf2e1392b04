// What the installer tests share: archives built on the spot, and recording
// stand-ins for powershell.exe and sc.exe put first on PATH.
#pragma once

#include "installer/payload/zip_writer.hpp"
#include "platform/platform.hpp"
#include "tests/support/test_env.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pyxa::installer::test {

namespace fs = std::filesystem;

struct ArchiveEntry {
  std::string name;
  std::string content;
  ZipWriter::Options options = ZipWriter::Options();
};

// Writes `entries` in order; with `manifest`, the manifest of every entry
// follows as the last one.
void writeArchive(const fs::path& file, const std::vector<ArchiveEntry>& entries, bool manifest = true);
// The manifest text the build writes for these entries.
std::string manifestFor(const std::vector<ArchiveEntry>& entries);
std::string sha256Hex(const std::string& content);

// Sets environment variables for the object's lifetime (nullopt: unset).
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A bin folder with powershell.exe and sc.exe stand-ins. Each call appends
// one line to <log>/<tool>.log: its arguments, each ended by \x1f, then
// "watch=present" or "watch=absent" (whether $PYXA_STANDIN_WATCH exists at
// that moment). They answer like the real tools, steered by variables:
//   PYXA_PS_ADMIN_OUTPUT / PYXA_PS_ADMIN_EXIT  the administrator test
//   PYXA_PS_RUNAS_EXIT                          Start-Process -Verb RunAs
//   PYXA_SC_QUERY_<service>                     what `sc.exe query` prints
//   PYXA_SC_EXIT                                every sc.exe exit code
class WindowsTools {
 public:
  explicit WindowsTools(const fs::path& folder);
  const fs::path& bin() const { return bin_; }
  const fs::path& log() const { return log_; }
  // PATH with the stand-ins first, then the system's tools.
  std::string path() const;
  // Variables that make a machine where everything answers as it should:
  // administrator rights, both services running.
  std::vector<std::pair<std::string, std::string>> happyEnvironment() const;
  // Each recorded call of `tool`: its arguments, then the watch mark.
  std::vector<std::vector<std::string>> calls(const std::string& tool) const;

 private:
  fs::path bin_;
  fs::path log_;
};

inline constexpr const char* kRunningQuery =
    "SERVICE_NAME: x\n        TYPE               : 10  WIN32_OWN_PROCESS\n"
    "        STATE              : 4  RUNNING\n                                (STOPPABLE, NOT_PAUSABLE)\n";

}  // namespace pyxa::installer::test
