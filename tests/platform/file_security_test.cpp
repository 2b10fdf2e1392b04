#include "platform/file_security.hpp"

#include "platform/platform.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pyxa::platform {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The descriptors Windows is asked for: nothing inherited (P), SYSTEM and
// Administrators only, folders passing that on (OICI) with Administrators as
// owner, and Users reading the logs.
TEST(FileSecurity, DescriptorTexts) {
  EXPECT_EQ(securityDescriptorText(Protection::secretFile), "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_EQ(securityDescriptorText(Protection::privateFolder), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(securityDescriptorText(Protection::readableFolder),
            "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
}

// A secret file is complete and closed to others from its first byte: it is
// written under another name with the final mode and renamed over the old
// one, whatever the umask, the old file's mode, or a link planted at the
// temporary name.
TEST(FileSecurity, SecretFileThroughATemporaryFile) {
  TempDir dir;
  auto& security = systemFileSecurity();
  const fs::path file = dir / "pyxa-node.config.json";
  writeFile(file, "old, readable by all");
  fs::permissions(file, fs::perms::all);
  const fs::path victim = dir / "victim";
  writeFile(victim, "untouched");
  fs::create_symlink(victim, dir / "pyxa-node.config.json.new");

  const mode_t umask = ::umask(0);
  const std::error_code ec = security.writeFile(file, "{\"secret\":1}\r\n", Protection::secretFile);
  ::umask(umask);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(readFile(file), "{\"secret\":1}\r\n");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(readFile(victim), "untouched");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "pyxa-node.config.json.new")));

  // A folder that is missing: the error, and no file left behind.
  EXPECT_EQ(security.writeFile(dir / "missing" / "x.json", "x", Protection::secretFile),
            std::errc::no_such_file_or_directory);
}

TEST(FileSecurity, FoldersCreatedOrProtectedButNeverThroughALink) {
  TempDir dir;
  auto& security = systemFileSecurity();
  ASSERT_FALSE(security.protectFolder(dir / "Factory", Protection::privateFolder));
  EXPECT_EQ(modeOf(dir / "Factory"), 0700u);
  ASSERT_FALSE(security.protectFolder(dir / "Factory" / "logs", Protection::readableFolder));
  EXPECT_EQ(modeOf(dir / "Factory" / "logs"), 0755u);

  // One that is there already is given the protection.
  fs::create_directory(dir / "certs");
  fs::permissions(dir / "certs", fs::perms::all);
  ASSERT_FALSE(security.protectFolder(dir / "certs", Protection::privateFolder));
  EXPECT_EQ(modeOf(dir / "certs"), 0700u);

  // A link is refused, and what it points to is left as it was.
  fs::create_directory(dir / "target");
  fs::permissions(dir / "target", fs::perms::all);
  fs::create_directory_symlink(dir / "target", dir / "link");
  EXPECT_TRUE(security.protectFolder(dir / "link", Protection::privateFolder));
  EXPECT_EQ(modeOf(dir / "target"), 0777u);
}

// What the POSIX half says of a path: owners in SID form, the writers the
// mode bits make, a sticky folder's none, and a link as a link.
TEST(FileSecurity, InspectOwnersWritersAndLinks) {
  TempDir dir;
  auto& security = systemFileSecurity();
  const std::string group = "S-1-22-2-" + std::to_string(::getegid());
  const std::string owner = ::geteuid() == 0 ? "S-1-5-18" : "S-1-22-1-" + std::to_string(::geteuid());
  EXPECT_EQ(currentUserSid(), owner);
  struct Case {
    const char* label;
    bool folder;
    unsigned mode;
    std::vector<std::string> writers;
  };
  const Case cases[] = {
      {"private file", false, 0600, {}},
      {"readable file", false, 0644, {}},
      {"group may write", false, 0664, {group}},
      {"everyone may write", false, 0666, {group, "S-1-1-0"}},
      {"others may write alone", false, 0602, {"S-1-1-0"}},
      {"open folder", true, 0777, {group, "S-1-1-0"}},
      {"sticky folder", true, 01777, {}},
      {"private folder", true, 0700, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path p = dir / c.label;
    if (c.folder) {
      fs::create_directory(p);
    } else {
      writeFile(p, "x");
    }
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    std::error_code ec;
    const PathSecurity facts = security.inspect(p, ec);
    ASSERT_FALSE(ec);
    EXPECT_TRUE(facts.exists);
    EXPECT_EQ(facts.folder, c.folder);
    EXPECT_FALSE(facts.reparsePoint);
    EXPECT_EQ(facts.ownerSid, owner);
    EXPECT_EQ(facts.writerSids, c.writers);
  }

  std::error_code ec;
  fs::create_directory_symlink(dir / "private folder", dir / "link");
  PathSecurity facts = security.inspect(dir / "link", ec);
  EXPECT_TRUE(facts.exists && facts.reparsePoint && facts.ownerSid.empty());
  facts = security.inspect(dir / "nothing", ec);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(facts.exists);

  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "private file").c_str(), 4242, 4243), 0);
    EXPECT_EQ(security.inspect(dir / "private file", ec).ownerSid, "S-1-22-1-4242");
  }
}

// Logs are appended to through no link: a link planted at a log's path (to
// make a program append to a file of the link's choosing) is refused.
TEST(FileSecurity, AppendDoesNotFollowALink) {
  TempDir dir;
  writeFile(dir / "victim", "untouched");
  fs::create_symlink(dir / "victim", dir / "pyxa-node.log");
  EXPECT_TRUE(appendToFile(dir / "pyxa-node.log", "line\n"));
  EXPECT_EQ(readFile(dir / "victim"), "untouched");
}

// The system's tools come from the folder a test names, else (POSIX has no
// System32) from PATH.
TEST(FileSecurity, SystemToolsFromTheTestFolder) {
  TempDir dir;
  for (const char* folder : {"standins", "path"}) {
    writeFile(dir / folder / "sc.exe", "#!/bin/sh\n");
    fs::permissions(dir / folder / "sc.exe", fs::perms::owner_all);
  }
  const auto saved = getEnv("PATH");
  const auto savedTools = getEnv("PYXA_TEST_TOOLS_DIR");
  setEnv("PATH", (dir / "path").string());
  setEnv("PYXA_TEST_TOOLS_DIR", (dir / "standins").string());
  EXPECT_EQ(systemToolPath("sc.exe"), dir / "standins" / "sc.exe");
  setEnv("PYXA_TEST_TOOLS_DIR", std::nullopt);
  EXPECT_EQ(systemToolPath("sc.exe"), dir / "path" / "sc.exe");
  setEnv("PATH", saved);
  setEnv("PYXA_TEST_TOOLS_DIR", savedTools);
}

}  // namespace
}  // namespace pyxa::platform
