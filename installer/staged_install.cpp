/*
 * Replaces an installation folder with a freshly unpacked one. unpackStaged fills "<folder>.new";
 * swapInStaged copies in what only the old folder holds and then exchanges the folders by two
 * renames through "<folder>.old"; discardStaged drops the staging folder when the run does not go
 * on to the exchange. The old folder is not touched until the carry-over has succeeded, and a
 * failed second rename is rolled back.
 */
#include "installer/staged_install.hpp"

#include "installer/payload.hpp"

#include <filesystem>

namespace pyxa::installer {

namespace fs = std::filesystem;

namespace {

// Files up to this size are carried over through the protected write; a
// larger one cannot be a settings file and is copied as it is.
constexpr std::uintmax_t kProtectedCopyBytes = 16u << 20;

// Files with a counterpart in staging keep the archive's version; only missing ones are carried
// over. Directory links are not followed, since the iterator uses directory_options::none.
Error carryOver(const fs::path& install, const fs::path& staging, platform::FileSecurity& security) {
  std::error_code ec;
  // There is nothing to carry over on a first installation, or when the path is a link rather than
  // a directory.
  if (!fs::is_directory(fs::symlink_status(install, ec))) return std::nullopt;
  fs::recursive_directory_iterator it(install, fs::directory_options::none, ec);
  if (ec) return fileError("read", platform::pathToUtf8(install), ec);
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fileError("read", platform::pathToUtf8(install), ec);
    const fs::file_status status = it->symlink_status(ec);
    // Directories, links and entries whose status cannot be read are skipped; the folders a file
    // needs are created for it below.
    if (ec || !fs::is_regular_file(status)) continue;
    // Example: C:\P\Pyxa\conf\node.json under install C:\P\Pyxa becomes
    // C:\P\Pyxa.new\conf\node.json.
    const fs::path target = staging / it->path().lexically_relative(install);
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fileError("mkdir", platform::pathToUtf8(target.parent_path()), ec);
    // A plain copy would take the access list the staging folder passes on
    // (Users may read below Program Files); the settings files hold
    // secrets, so what is carried over is readable by SYSTEM and the
    // Administrators only.
    const auto size = fs::file_size(it->path(), ec);
    if (ec) return fileError("read", platform::pathToUtf8(it->path()), ec);
    // The limit is 16,777,216 bytes; a file of exactly that size still goes through the protected
    // write.
    if (size > kProtectedCopyBytes) {
      fs::copy_file(it->path(), target, ec);
      if (ec) return fileError("copy", platform::pathToUtf8(it->path()), ec);
      continue;
    }
    std::string data;
    // The whole file is held in memory, which the size limit caps at 16 MiB.
    if ((ec = platform::readFile(it->path(), data))) return fileError("read", platform::pathToUtf8(it->path()), ec);
    if ((ec = security.writeFile(target, data, platform::Protection::secretFile)))
      return fileError("write", platform::pathToUtf8(target), ec);
  }
  return std::nullopt;
}

}  // namespace

std::string stagingFolder(const std::string& installFolder) { return installFolder + ".new"; }
std::string retiredFolder(const std::string& installFolder) { return installFolder + ".old"; }

Error unpackStaged(const std::string& installFolder, std::span<const std::byte> archive) {
  const std::string staging = stagingFolder(installFolder);
  std::error_code ec;
  // Removing a path that does not exist is not an error, so a first run passes.
  fs::remove_all(platform::pathFromUtf8(staging), ec);
  if (ec) return fileError("remove", staging, ec);
  return extractPayload(staging, archive);
}

Error swapInStaged(const std::string& installFolder, platform::FileSecurity& security) {
  const fs::path install = platform::pathFromUtf8(installFolder);
  const fs::path staging = platform::pathFromUtf8(stagingFolder(installFolder));
  const fs::path retired = platform::pathFromUtf8(retiredFolder(installFolder));
  // The carry-over runs before any rename, so its failure leaves both folders as they were.
  if (auto error = carryOver(install, staging, security)) return error;
  std::error_code ec;
  // A ".old" folder left by an interrupted exchange is removed so that its name is free for the
  // rename.
  fs::remove_all(retired, ec);
  if (ec) return fileError("remove", retiredFolder(installFolder), ec);
  // Remembered so that the rollback is tried only when the first rename happened.
  const bool hadInstall = fs::exists(fs::symlink_status(install, ec));
  if (hadInstall) {
    fs::rename(install, retired, ec);
    if (ec) return fileError("rename", installFolder, ec);
  }
  fs::rename(staging, install, ec);
  if (ec) {
    const Error error = fileError("rename", stagingFolder(installFolder), ec);
    // The rollback's own outcome overwrites `ec`; the error returned is the one from renaming the
    // staging folder.
    if (hadInstall) fs::rename(retired, install, ec);
    return error;
  }
  fs::remove_all(retired, ec);
  return std::nullopt;
}

// Called instead of swapInStaged when the staged result is not to be used.
void discardStaged(const std::string& installFolder) {
  std::error_code ignored;
  fs::remove_all(platform::pathFromUtf8(stagingFolder(installFolder)), ignored);
}

}  // namespace pyxa::installer
