// Owners, writers and protected files on POSIX: uids and gids in the SID
// forms of file_security.hpp, protections as mode bits (a secret file 0600,
// a private folder 0700, a readable folder 0755).
#include "platform/file_security.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pyxa::platform {

namespace {

// Reads errno at the moment of the call, so each caller uses it straight after the failing system
// call, before anything else can overwrite errno.
std::error_code lastError() { return std::error_code(errno, std::system_category()); }

// Maps an owner uid to the SID forms of file_security.hpp: uid 0 gives kSystemSid, uid 1000 gives
// "S-1-22-1-1000".
std::string uidSid(uid_t uid) { return uid == 0 ? std::string(kSystemSid) : "S-1-22-1-" + std::to_string(uid); }

mode_t modeOf(Protection protection) {
  switch (protection) {
    case Protection::secretFile:
      return 0600;
    case Protection::privateFolder:
      return 0700;
    case Protection::readableFolder:
      return 0755;
  }
  // Reached only for a value outside the three enumerators; such a value gets the private folder's
  // 0700.
  return 0700;
}

class PosixFileSecurity final : public FileSecurity {
 public:
  PathSecurity inspect(const std::filesystem::path& path, std::error_code& ec) const override {
    ec.clear();
    PathSecurity facts;
    struct stat st {};
    // lstat rather than stat, so a symbolic link is described itself and not what it points to;
    // ENOENT and ENOTDIR (a path under a regular file) mean nothing is there, and are not errors.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) ec = lastError();
      return facts;
    }
    facts.exists = true;
    facts.reparsePoint = S_ISLNK(st.st_mode);
    facts.folder = S_ISDIR(st.st_mode);
    // A link's owner and writers stay empty.
    if (facts.reparsePoint) return facts;
    facts.ownerSid = uidSid(st.st_uid);
    // Others may create entries in a sticky folder but not remove or rename
    // what is not theirs.
    const bool sticky = facts.folder && (st.st_mode & S_ISVTX);
    // Example: a folder of mode 0775 with gid 50 gives writers {"S-1-22-2-50"}, 0757 gives
    // {kEveryoneSid}, and a sticky 01777 gives none.
    if (!sticky && (st.st_mode & S_IWGRP)) facts.writerSids.push_back("S-1-22-2-" + std::to_string(st.st_gid));
    if (!sticky && (st.st_mode & S_IWOTH)) facts.writerSids.emplace_back(kEveryoneSid);
    return facts;
  }

  std::error_code protectFolder(const std::filesystem::path& folder, Protection protection) override {
    const mode_t mode = modeOf(protection);
    // The mode is given from the start, so the folder is never more open than asked, even for a
    // moment.
    if (::mkdir(folder.c_str(), mode) == 0) {
      // The umask may have taken bits away.
      return ::chmod(folder.c_str(), mode) == 0 ? std::error_code() : lastError();
    }
    if (errno != EEXIST) return lastError();
    // An existing path is opened with O_DIRECTORY and O_NOFOLLOW, so a link or a regular file
    // there fails the open and stays unchanged; fchmod then acts on exactly the folder that was
    // opened.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return lastError();
    const int rc = ::fchmod(fd, mode);
    const std::error_code ec = rc == 0 ? std::error_code() : lastError();
    ::close(fd);
    return ec;
  }

  std::error_code writeFile(const std::filesystem::path& file, std::string_view data,
                            Protection protection) override {
    std::filesystem::path temporary = file;
    // "key.pem" gets its new content in "key.pem.new" in the same folder, so the rename stays on
    // one filesystem.
    temporary += ".new";
    ::unlink(temporary.c_str());  // a leftover of a run that stopped half-way
    // O_EXCL with O_NOFOLLOW fails if anything, a link included, appears at the name after the
    // unlink, so the data never goes through a link.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          modeOf(protection));
    if (fd < 0) return lastError();
    std::error_code ec;
    // Creation applied the umask to the mode; fchmod sets the full mode on the open file.
    if (::fchmod(fd, modeOf(protection)) != 0) ec = lastError();
    // write may take only part of the data; the loop continues from the rest and retries when a
    // signal interrupts it.
    while (!ec && !data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        ec = lastError();
        break;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    // The content reaches the disk before the rename, so after a crash `file` holds either the old
    // or the complete new data.
    if (!ec && ::fsync(fd) != 0) ec = lastError();
    if (::close(fd) != 0 && !ec) ec = lastError();
    // rename replaces `file` in one step; on any earlier failure `file` is untouched, and the
    // temporary is removed.
    if (!ec && ::rename(temporary.c_str(), file.c_str()) != 0) ec = lastError();
    if (ec) ::unlink(temporary.c_str());
    return ec;
  }
};

}  // namespace

// The effective uid, so a process running as root reports kSystemSid.
std::string currentUserSid() { return uidSid(::geteuid()); }

FileSecurity& systemFileSecurity() {
  // One instance for the whole process, made on first use.
  static PosixFileSecurity security;
  return security;
}

}  // namespace pyxa::platform
