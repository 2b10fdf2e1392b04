// What the installer tests share: archives built on the spot, and recording
// stand-ins for powershell.exe and sc.exe put first on PATH.
#pragma once

#include "installer/payload/zip_writer.hpp"
#include "platform/file_security.hpp"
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

// A bin folder with powershell.exe, sc.exe and icacls.exe stand-ins. Each
// call appends one record to <log>/<tool>.log: its arguments, each ended by
// \x1f, then "watch=present" or "watch=absent" (whether $PYXA_STANDIN_WATCH
// exists at that moment), then \x1e and a line feed; and one record to
// <log>/<tool>.env with the script
// variables (PYXA_CERT_*, PYXA_BROWSER, PYXA_URL, PYXA_ICON, PYXA_ROOT) it
// received. They answer like the real tools, steered by variables:
//   PYXA_PS_ADMIN_OUTPUT / PYXA_PS_ADMIN_EXIT  the administrator test
//   PYXA_PS_ADMIN_WARNING                       what it writes on standard error
//   PYXA_PS_RUNAS_EXIT                          Start-Process -Verb RunAs
//   PYXA_PS_CERT_FAIL / PYXA_PS_SHORTCUT_FAIL   make that script fail with this message
//   PYXA_SC_QUERY_<service>                     what `sc.exe query` prints (else the recorded state)
//   PYXA_SC_QUERYEX_<service>                   what `sc.exe queryex` prints (else the recorded state
//                                               and PID 4242 when running, 0 otherwise)
//   PYXA_SC_NO_QUERYEX                          `sc queryex` fails without a word (as Wine's)
//   PYXA_SC_NO_CONFIG                           `sc config` fails without a word (as Wine's)
//   PYXA_SC_CREATE_FAIL / PYXA_SC_START_FAIL    make `sc create` / `sc start` fail with this message
//   PYXA_SC_FAIL_ONLY                           ... only for this service
//   PYXA_SC_EXIT                                the exit code of every other sc.exe call
//                                               (stop, delete, description, failure, failureflag, query)
//   PYXA_ICACLS_EXIT                            icacls.exe's exit code
// The certificate script makes a real certificate with openssl (the PFX
// with $PYXA_CERT_PASS, the CER in DER) and notes its fingerprint in
// <log>/store-My and <log>/store-Root. The shortcut script writes what it
// was given to <log>/Pyxa.lnk. sc.exe keeps each service's state in
// <log>/service-<name> (create: STOPPED, start: RUNNING, stop: STOPPED,
// delete: gone; config needs a registered service).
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
  // A browser stand-in at `file` (an Edge or Chrome path) that appends its
  // arguments, each ended by \x1f, as one line to browserLog() (outside the
  // log folder: it runs on after the installer).
  void addBrowser(const fs::path& file) const;
  fs::path browserLog() const { return bin_.parent_path() / "browser.log"; }
  // Each recorded call of `tool`: the script variables it received.
  std::vector<std::map<std::string, std::string>> environments(const std::string& tool) const;

 private:
  fs::path bin_;
  fs::path log_;
};

// The system's file security with every request recorded: the SDDL text
// each folder and file is asked to get. `facts` stands in for what the system
// would say of chosen paths (their owner and writers), so a test can give a
// folder another owner without another account.
class RecordingFileSecurity : public platform::FileSecurity {
 public:
  struct Request {
    std::string what;  // "folder" or "file"
    std::string path;
    std::string sddl;
    bool operator==(const Request&) const = default;
  };
  platform::PathSecurity inspect(const fs::path& path, std::error_code& ec) const override;
  std::error_code protectFolder(const fs::path& folder, platform::Protection protection) override;
  std::error_code writeFile(const fs::path& file, std::string_view data, platform::Protection protection) override;

  std::vector<Request> requests;
  std::map<std::string, platform::PathSecurity> facts;
};

// The progress lines of the installer's first `count` stages, as the
// console shows them.
std::string progressLines(std::size_t count);

inline constexpr const char* kRunningQuery =
    "SERVICE_NAME: x\n        TYPE               : 10  WIN32_OWN_PROCESS\n"
    "        STATE              : 4  RUNNING\n                                (STOPPABLE, NOT_PAUSABLE)\n";

}  // namespace pyxa::installer::test
