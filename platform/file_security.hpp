// Who owns a file or folder and who else may change it, and how the
// installer creates what must stay out of ordinary users' reach: files that
// hold secrets and the folders the services (LocalSystem) write in. On
// Windows these are security descriptors asked for by their SDDL text; on
// POSIX the same requests map onto owners and mode bits. The installer uses
// the interface, so tests can record what it asks for.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pyxa::platform {

// Well-known accounts as SID text.
inline constexpr std::string_view kSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view kTrustedInstallerSid =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr std::string_view kUsersSid = "S-1-5-32-545";
inline constexpr std::string_view kEveryoneSid = "S-1-1-0";
inline constexpr std::string_view kCreatorOwnerSid = "S-1-3-0";

// The access a created file or folder gets. None inherits from the folder
// above it.
enum class Protection {
  secretFile,      // SYSTEM and Administrators full control, nothing else
  privateFolder,   // the same, passed on to everything made inside; Administrators owner
  readableFolder,  // privateFolder, and Users may read and list (the logs)
};

// The SDDL text of a protection, exactly as the Windows half hands it to
// ConvertStringSecurityDescriptorToSecurityDescriptorW.
std::string_view securityDescriptorText(Protection protection);

// What the system says of one path, the path itself and not what a link at
// it points to.
struct PathSecurity {
  bool exists = false;
  bool folder = false;
  // A symbolic link, junction or mount point on Windows; a symbolic link on
  // POSIX. Its owner and writers are not read.
  bool reparsePoint = false;
  std::string ownerSid;
  // Accounts the access list lets change it: for a file its content, for a
  // folder the entries in it (delete or rename them); for both its access
  // list, owner or the object itself. Adding new entries to a folder does
  // not count (C:\ and ProgramData let every user do that). On POSIX: the
  // group's and others' write bits, a sticky folder's counting for nothing.
  std::vector<std::string> writerSids;
};

// The account this process runs as (its token's user on Windows,
// "S-1-22-1-<uid>" for the effective user on POSIX), and the form POSIX
// owners take: uid 0 is SYSTEM, any other uid "S-1-22-1-<uid>", a group
// "S-1-22-2-<gid>".
std::string currentUserSid();

class FileSecurity {
 public:
  virtual ~FileSecurity() = default;
  // The facts of `path`; `exists` false when there is nothing there. An
  // error when they cannot be read.
  virtual PathSecurity inspect(const std::filesystem::path& path, std::error_code& ec) const = 0;
  // Creates `folder` (its parent must exist) with `protection` from the
  // start; when a folder is there already, gives it that protection: owner
  // Administrators and the protected list, passed on to what it holds. A
  // link or a file at the path is an error, and is left alone.
  virtual std::error_code protectFolder(const std::filesystem::path& folder, Protection protection) = 0;
  // Writes `data` into a new file beside `file`, created with `protection`
  // from its first byte, and renames it over `file`. On error `file` is as
  // it was and the new file is gone.
  virtual std::error_code writeFile(const std::filesystem::path& file, std::string_view data,
                                    Protection protection) = 0;
};

// The system's own.
FileSecurity& systemFileSecurity();

}  // namespace pyxa::platform
