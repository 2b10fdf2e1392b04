/*
 * Tests how the installer decides whether to believe a file. distrustReason judges one path's
 * facts (whether it exists, whether it is a link, its owner and the accounts that may write it)
 * against the installer's own account. It returns no value when the path is trusted, or else the
 * exact reason text. distrustChain applies that rule to the file and every folder above it, using
 * the real owners and modes. loadLocalPyxaConfig passes each settings candidate through a
 * CandidateCheck before reading it.
 */
#include "installer/trust.hpp"

#include "installer/local_config.hpp"

#include "tests/installer/fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace pyxa::installer {
namespace {

namespace fs = std::filesystem;
using platform::PathSecurity;

// Passed as the installer's own account in every call, so an owner or writer equal to it is
// accepted; kUser differs only in its last part and is treated as a plain user.
constexpr const char* kOwn = "S-1-5-21-7-7-7-500";  // the installer's own account
constexpr const char* kUser = "S-1-5-21-7-7-7-1001";

// Who may own a file the installer believes, and who else may change it.
TEST(Trust, OwnersAndWriters) {
  // One row: the label shown on failure, the facts given to distrustReason, and whether no reason
  // is expected.
  struct Case {
    const char* label;
    PathSecurity facts;
    bool trusted;
  };
  // The TrustedInstaller identity comes from the platform constant, so the rows follow whatever
  // value the platform code uses.
  const std::string ti(platform::kTrustedInstallerSid);
  // Owner and writers are judged separately. A trusted owner still fails when Users, Authenticated
  // Users, Everyone or a plain user may write. CREATOR OWNER as a writer is ignored. A link fails
  // even with an empty owner. A path that does not exist gives no reason.
  const Case cases[] = {
      {"SYSTEM", {true, false, false, "S-1-5-18", {}}, true},
      {"Administrators", {true, false, false, "S-1-5-32-544", {"S-1-5-18"}}, true},
      {"TrustedInstaller", {true, true, false, ti, {"S-1-5-32-544", ti}}, true},
      {"the installer's own account", {true, false, false, kOwn, {kOwn}}, true},
      {"a plain user", {true, false, false, kUser, {}}, false},
      {"Users as owner", {true, true, false, "S-1-5-32-545", {}}, false},
      {"unknown owner", {true, false, false, "", {}}, false},
      {"Users may write", {true, false, false, "S-1-5-32-544", {"S-1-5-18", "S-1-5-32-545"}}, false},
      {"Authenticated Users may write", {true, true, false, "S-1-5-18", {"S-1-5-11"}}, false},
      {"Everyone may write", {true, false, false, "S-1-5-18", {"S-1-1-0"}}, false},
      {"a plain user may write", {true, false, false, "S-1-5-18", {kUser}}, false},
      {"CREATOR OWNER grants nothing", {true, true, false, "S-1-5-18", {"S-1-3-0"}}, true},
      {"a link", {true, true, true, "", {}}, false},
      {"nothing there", {false, false, false, "", {}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Trusted means no reason came back; the path plays no part in the verdict here.
    EXPECT_EQ(!distrustReason("C:\\x", c.facts, kOwn).has_value(), c.trusted);
  }
  // The exact texts: an untrusted owner is named by its identity, a writer by its identity, and a
  // link by its path alone.
  EXPECT_EQ(distrustReason("C:\\Pyxa_prod", {true, true, false, kUser, {}}, kOwn),
            "владелец C:\\Pyxa_prod — S-1-5-21-7-7-7-1001, а не SYSTEM, Администраторы или TrustedInstaller");
  EXPECT_EQ(distrustReason("C:\\Pyxa_prod", {true, true, false, "S-1-5-32-544", {"S-1-5-11"}}, kOwn),
            "C:\\Pyxa_prod может изменять S-1-5-11");
  EXPECT_EQ(distrustReason("C:\\Pyxa_prod", {true, true, true, "", {}}, kOwn),
            "C:\\Pyxa_prod — ссылка или точка подключения (reparse point)");
}

// The file and every folder above it, on this system's own owners and
// modes: a folder that others may rename entries in, or a link on the way,
// makes the file untrusted; a sticky folder (like /tmp) does not.
TEST(Trust, ChainUpToTheRoot) {
  // Narrowing the temporary folder to owner-only first means only the changes made below decide
  // the verdict.
  pyxa::test::TempDir dir;
  const fs::path base = dir.path();
  fs::permissions(base, fs::perms::owner_all);
  // The current user's identity as the platform maps it, so files this process creates count as
  // owned by the installer's own account.
  const std::string own = platform::currentUserSid();
  auto& security = platform::systemFileSecurity();

  const fs::path file = base / "a" / "b" / "pyxa.config.json";
  pyxa::test::writeFile(file, "{}");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // An owner-only file under owner-only folders gives no reason, and so does a missing file, as in
  // the "nothing there" row.
  EXPECT_EQ(distrustChain(file.string(), security, own), std::nullopt);
  EXPECT_EQ(distrustChain((base / "missing.json").string(), security, own), std::nullopt);

  fs::permissions(base / "a", fs::perms::all);  // others may rename b
  // With every bit set on a, the group's write right is the one named, as S-1-22-2 followed by the
  // effective group id.
  EXPECT_EQ(distrustChain(file.string(), security, own),
            (base / "a").string() + " может изменять S-1-22-2-" + std::to_string(::getegid()));
  // Without the group bits only others may write, and they are named S-1-1-0, the identity the
  // "Everyone may write" row uses.
  fs::permissions(base / "a", fs::perms::owner_all | fs::perms::others_all);
  EXPECT_EQ(distrustChain(file.string(), security, own), (base / "a").string() + " может изменять S-1-1-0");
  fs::permissions(base / "a", fs::perms::all);
  // The sticky bit makes a folder writable by all acceptable again, since in such a folder only an
  // entry's owner may rename or delete it.
  fs::permissions(base / "a", fs::perms::all | fs::perms::sticky_bit);
  EXPECT_EQ(distrustChain(file.string(), security, own), std::nullopt);
  // Back to owner-only, so the next check tests only the file's own mode.
  fs::permissions(base / "a", fs::perms::owner_all);

  // A group-writable file is named by its own path, with the same group identity as in the folder
  // case.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
  EXPECT_EQ(distrustChain(file.string(), security, own),
            file.string() + " может изменять S-1-22-2-" + std::to_string(::getegid()));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

  // a becomes a symbolic link to the renamed folder, so the path still reaches the file but passes
  // through a link, which is reported at the link's path.
  fs::rename(base / "a", base / "real");
  fs::create_directory_symlink(base / "real", base / "a");
  EXPECT_EQ(distrustChain(file.string(), security, own),
            (base / "a").string() + " — ссылка или точка подключения (reparse point)");

  // Owned by another account (root can give it away).
  if (::geteuid() == 0) {
    // Only root can give the folder to another uid; that owner shows as S-1-22-1 followed by the
    // uid. Without root this part is skipped.
    ASSERT_EQ(::chown((base / "real" / "b").c_str(), 4242, 4242), 0);
    EXPECT_EQ(distrustChain((base / "real" / "b" / "pyxa.config.json").string(), security, own),
              "владелец " + (base / "real" / "b").string() +
                  " — S-1-22-1-4242, а не SYSTEM, Администраторы или TrustedInstaller");
  }
}

// The installation settings candidates: one planted where any user could
// place it is skipped and said so; the order of the candidates stays.
TEST(Trust, PlantedCandidateIsSkipped) {
  // The two candidates differ in their database user, so the loaded config shows which one was
  // read.
  pyxa::test::TempDir dir;
  const fs::path planted = dir / "Pyxa_prod" / "pyxa.config.json";
  const fs::path genuine = dir / "pd" / "Pyxa" / "pyxa.config.json";
  pyxa::test::writeFile(planted, R"({"factory":{"code":"TEST"},"database":{"name":"pyxa_test","user":"evil",
      "host":"attacker.example"}})");
  pyxa::test::writeFile(genuine, R"({"factory":{"code":"TEST"},"database":{"name":"pyxa_test","user":"postgres"}})");
  // Paths without an entry in facts are judged trusted, as the last part shows once the map is
  // cleared; real modes play no part here.
  test::RecordingFileSecurity security;
  // The first candidate is owned by a plain user.
  security.facts[planted.string()] = {true, false, false, kUser, {}};

  CandidateCheck check;
  check.security = &security;
  check.ownAccount = platform::currentUserSid();
  std::vector<std::string> skipped;
  check.onSkipped = [&](const std::string& line) { skipped.push_back(line); };
  LoadedConfig loaded;
  // The load still succeeds: the untrusted first candidate is passed over and the second is read.
  ASSERT_EQ(loadLocalPyxaConfig({planted.string(), genuine.string()}, loaded, check), std::nullopt);
  EXPECT_EQ(loaded.path, genuine.string());
  EXPECT_EQ(loaded.config.Database.User, "postgres");
  EXPECT_EQ(loaded.config.Database.Host, "localhost");  // nothing of the planted file was read
  // Each skip line is the word "Пропущен", the candidate's path and then the reason text
  // distrustReason gives.
  EXPECT_EQ(skipped, (std::vector<std::string>{"Пропущен " + planted.string() + ": владелец " + planted.string() + " — " +
                                               kUser + ", а не SYSTEM, Администраторы или TrustedInstaller"}));

  // The folder above the planted file writable by Users: skipped as well.
  security.facts.clear();
  // Only the folder above is described now: owned by Administrators but writable by Users. The
  // chain check reaches it from the file.
  security.facts[(dir / "Pyxa_prod").string()] = {true, true, false, "S-1-5-32-544", {"S-1-5-32-545"}};
  skipped.clear();
  ASSERT_EQ(loadLocalPyxaConfig({planted.string(), genuine.string()}, loaded, check), std::nullopt);
  EXPECT_EQ(loaded.path, genuine.string());
  EXPECT_EQ(skipped, (std::vector<std::string>{"Пропущен " + planted.string() + ": " + (dir / "Pyxa_prod").string() +
                                               " может изменять S-1-5-32-545"}));

  // Trusted, it is taken first, as before.
  security.facts.clear();
  skipped.clear();
  // With no facts both candidates pass and the first in the list wins, so skipping never reorders
  // the candidates.
  ASSERT_EQ(loadLocalPyxaConfig({planted.string(), genuine.string()}, loaded, check), std::nullopt);
  EXPECT_EQ(loaded.path, planted.string());
  EXPECT_TRUE(skipped.empty());
}

}  // namespace
}  // namespace pyxa::installer
