/*
 * Checks unpacking a ZIP payload into the install folder and verifying the unpacked files against
 * a SHA-256 manifest. extractPayload handles entries in archive order and stops at the first one
 * it rejects, leaving what it already wrote on disk. verifyPayloadManifest reads the manifest from
 * the install folder and checks each listed path's digest in turn, stopping at the first line that
 * fails. The last test ties the two together: an archive built with its own manifest must verify
 * right after unpacking.
 */
#include "installer/payload.hpp"

#include "tests/installer/fixtures.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace pyxa::installer {
namespace {

namespace fs = std::filesystem;
using pyxa::test::readFile;
using pyxa::test::TempDir;
using pyxa::test::writeFile;
using test::ArchiveEntry;
using test::sha256Hex;
using test::writeArchive;

// An install folder <tmp>/pf/Pyxa/Factory with a sibling folder beside it,
// and the archive to unpack into it.
class Unpacking : public ::testing::Test {
 protected:
  std::string install() const { return (dir_ / "pf" / "Pyxa" / "Factory").string(); }

  // The mapping is kept in archive_, so the bytes handed to extractPayload stay valid until the
  // next unpack replaces them.
  Error unpack(const std::vector<ArchiveEntry>& entries, bool manifest = false) {
    writeArchive(dir_ / "payload.zip", entries, manifest);
    std::error_code ec;
    archive_ = platform::MappedFile::open(dir_ / "payload.zip", ec);
    EXPECT_FALSE(ec);
    return extractPayload(install(), archive_.bytes());
  }

  // Every file under the temp folder that is not the archive, relative.
  std::vector<std::string> filesWritten() const {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      // The archive lies in the same temp folder, so it is left out by name.
      if (e.is_regular_file() && e.path().filename() != "payload.zip") {
        files.push_back(fs::relative(e.path(), dir_.path()).string());
      }
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  TempDir dir_;
  platform::MappedFile archive_;
};

TEST_F(Unpacking, EntriesThatLeaveTheFolderStopTheRun) {
  // After dot-dot is folded and a backslash is read as a separator, each name points outside the
  // install folder or at its parent.
  const char* names[] = {
      "../evil.txt",
      "a/../../evil.txt",
      "pyxa-node/../../../../evil.txt",
      "..\\evil.txt",
      "../FACTORY/x.txt",  // a sibling folder on a case-sensitive file system
      "../Factory2/x.txt",
      "..",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // Clearing pf gives each name an empty install folder, so the listing shows only this run's
    // output.
    fs::remove_all(dir_ / "pf");
    const Error error = unpack({{"first.txt", "1"}, {name, "evil"}, {"after.txt", "2"}});
    EXPECT_EQ(error, "некорректный путь в пакете");
    // The entry before stays; nothing of the bad one or after it is written.
    EXPECT_EQ(filesWritten(), std::vector<std::string>{"pf/Pyxa/Factory/first.txt"});
  }
}

TEST_F(Unpacking, OddNamesStayInside) {
  // Absolute names are placed under the install folder, and dot parts and c/.. fold away. A
  // trailing slash or the directory attribute bit 0x10 makes a folder, and a bare ./ names the
  // install folder itself and adds nothing.
  ZipWriter::Options folderBit;
  folderBit.externalAttributes = 0x10;
  const Error error = unpack({
      {"/abs/x.txt", "absolute"},
      {"./a/./b.txt", "dotted"},
      {"c/../d.txt", "folded"},
      {"e\\f.txt", "backslash"},
      {"./", ""},
      {"folder/", ""},
      {"marked", "", folderBit},
  });
  ASSERT_EQ(error, std::nullopt);
  const fs::path root = install();
  EXPECT_EQ(readFile(root / "abs" / "x.txt"), "absolute");
  EXPECT_EQ(readFile(root / "a" / "b.txt"), "dotted");
  EXPECT_EQ(readFile(root / "d.txt"), "folded");
  EXPECT_EQ(readFile(root / "e" / "f.txt"), "backslash");
  EXPECT_TRUE(fs::is_directory(root / "folder"));
  EXPECT_TRUE(fs::is_directory(root / "marked"));
}

TEST_F(Unpacking, OverwritesAndKeepsModes) {
  // The existing file is longer than its replacement, so the later check shows it was replaced
  // whole. A file not in the archive is left alone.
  writeFile(fs::path(install()) / "package.json", std::string(5000, 'x'));
  writeFile(fs::path(install()) / "left-alone.txt", "kept");
  ZipWriter::Options program;
  // The Unix mode sits in the high 16 bits of the external attributes, here a regular file with
  // mode 0755.
  program.externalAttributes = 0100755u << 16;
  ASSERT_EQ(unpack({{"package.json", "{\"version\":\"1.0.0\"}"}, {"pyxa-node/pyxa-node", "#!/bin/sh\n", program}}),
            std::nullopt);
  const fs::path root = install();
  EXPECT_EQ(readFile(root / "package.json"), "{\"version\":\"1.0.0\"}");
  EXPECT_EQ(readFile(root / "left-alone.txt"), "kept");
  struct stat st{};
  ASSERT_EQ(::stat((root / "pyxa-node" / "pyxa-node").c_str(), &st), 0);
  // The owner execute bit comes from the entry's stored mode, and the entry without one gets no
  // execute bits.
  EXPECT_NE(st.st_mode & 0100, 0u);
  ASSERT_EQ(::stat((root / "package.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(Unpacking, DamagedOrBlockedEntriesStopWithTheirError) {
  ZipWriter::Options badCrc;
  // The CRC mismatch is found only after the 10000-byte body is written, so b.txt stays on disk
  // and c.txt is never reached.
  badCrc.crcXor = 4;
  EXPECT_EQ(unpack({{"a.txt", "fine"}, {"b.txt", std::string(10000, 'b'), badCrc}, {"c.txt", "never"}}),
            "zip: неверная контрольная сумма CRC-32 записи b.txt");
  // What came before and the damaged file's content stay on disk.
  EXPECT_EQ(filesWritten(), (std::vector<std::string>{"pf/Pyxa/Factory/a.txt", "pf/Pyxa/Factory/b.txt"}));

  fs::create_directories(fs::path(install()) / "taken");
  // An entry whose target is an existing folder fails at open. The message starts with open and
  // the full target path, followed by the system reason.
  const Error error = unpack({{"taken", "a file where a folder is"}});
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("open " + install() + "/taken: ")) << *error;

  // An empty byte range is rejected as not being a ZIP archive.
  EXPECT_EQ(extractPayload(install(), {}), "zip: не является архивом ZIP");
}

class Manifest : public ::testing::Test {
 protected:
  // The three files are written before each test so that digest() and the manifests can refer to
  // them. The path with spaces shows that everything after the separator is the path.
  void SetUp() override {
    for (const auto& [name, content] : files_) writeFile(fs::path(install()) / name, content);
  }
  std::string install() const { return (dir_ / "Factory").string(); }
  std::string digest(const std::string& name) const {
    for (const auto& [n, content] : files_) {
      if (n == name) return sha256Hex(content);
    }
    return {};
  }
  // Each call overwrites the manifest, so a test may verify several manifests in turn.
  Error verifyWith(const std::string& manifest) {
    writeFile(fs::path(install()) / kManifestName, manifest);
    return verifyPayloadManifest(install());
  }

  TempDir dir_;
  const std::vector<std::pair<std::string, std::string>> files_ = {
      {"pyxa-node/index.js", "console.log(1)\n"},
      {"b.txt", "B"},
      {"with space/file name.txt", "C"},
  };
};

std::string upper(std::string s) {
  // Casting to unsigned char keeps std::toupper defined for bytes above 127.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(Manifest, AcceptsTheShippedFormAndTheReadersExtras) {
  const std::string a = digest("pyxa-node/index.js");
  const std::string b = digest("b.txt");
  const std::string c = digest("with space/file name.txt");
  struct Case {
    const char* label;
    std::string manifest;
  };
  // The reader accepts CR LF endings, upper-case hex, lines starting with # skipped, blank lines,
  // whitespace around fields, backslash separators, paths folded lexically through a folder, and a
  // last line with no newline.
  const Case cases[] = {
      {"as the build writes it", a + "  pyxa-node/index.js\n" + b + "  b.txt\n" + c + "  with space/file name.txt\n"},
      {"CR LF, capitals, comments, blank lines, blanks around fields",
       "# payload\r\n\r\n  " + upper(a) + "    pyxa-node/index.js  \r\n\t" + b + "  b.txt\r\n#" + c + "\r\n"},
      {"backslash separators", a + "  pyxa-node\\index.js\n"},
      {"a path folded lexically", b + "  pyxa-node/../b.txt\n"},
      {"no line end at the end", b + "  ./b.txt"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.label);
    EXPECT_EQ(verifyWith(cs.manifest), std::nullopt);
  }
}

TEST_F(Manifest, RejectsLinesAgainstTheRules) {
  const std::string b = digest("b.txt");
  struct Case {
    const char* label;
    std::string manifest;
    std::string error;
  };
  // Line shape is checked first: exactly two spaces and a full 64-character digest. A path that
  // folds to dot, climbs above the folder or is absolute is refused, and a manifest with no entry
  // lines is empty. Digests that cannot match, missing files and listed folders all give the same
  // integrity message naming the path. In the last case b's digest fails against index.js before
  // the bad line is read.
  const Case cases[] = {
      {"one blank between digest and path", b + " b.txt\n", "manifest: некорректная строка"},
      {"no path at all", b + "\n", "manifest: некорректная строка"},
      {"short digest", b.substr(1) + "  b.txt\n", "manifest: некорректная строка"},
      {"dot path", b + "  .\n", "manifest: некорректный путь"},
      {"folded to dot", b + "  a/..\n", "manifest: некорректный путь"},
      {"parent", b + "  ..\n", "manifest: некорректный путь"},
      {"climbing path", b + "  ../Factory/b.txt\n", "manifest: некорректный путь"},
      {"absolute path", b + "  /etc/passwd\n", "manifest: некорректный путь"},
      {"only comments and blanks", "# nothing\n\n   \r\n", "manifest пуст"},
      {"empty file", "", "manifest пуст"},
      {"digest of other characters", std::string(64, 'z') + "  b.txt\n", "проверка целостности не пройдена: b.txt"},
      {"listed file missing", b + "  missing.txt\n", "проверка целостности не пройдена: missing.txt"},
      {"folder listed", b + "  pyxa-node\n", "проверка целостности не пройдена: pyxa-node"},
      {"stops at the first failing line", b + "  pyxa-node/index.js\n" + "bad line\n",
       "проверка целостности не пройдена: pyxa-node/index.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(verifyWith(c.manifest), c.error);
  }
}

TEST_F(Manifest, OneChangedByteIsFound) {
  // After one byte of index.js changes, the same manifest fails on that file. Removing the
  // manifest reports the open error with the full path.
  const std::string manifest = digest("pyxa-node/index.js") + "  pyxa-node/index.js\n" + digest("b.txt") + "  b.txt\n";
  ASSERT_EQ(verifyWith(manifest), std::nullopt);
  writeFile(fs::path(install()) / "pyxa-node" / "index.js", "console.log(2)\n");
  EXPECT_EQ(verifyWith(manifest), "проверка целостности не пройдена: pyxa-node/index.js");

  fs::remove(fs::path(install()) / kManifestName);
  const Error missing = verifyPayloadManifest(install());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "open " + install() + "/payload-manifest.sha256: No such file or directory");
}

TEST_F(Manifest, ShaMatchesIgnoresLetterCaseOnly) {
  const std::string file = (fs::path(install()) / "b.txt").string();
  // Hex is compared without regard to case but must be the full length. A missing path or a folder
  // gives false rather than an error.
  EXPECT_TRUE(shaMatches(file, digest("b.txt")));
  EXPECT_TRUE(shaMatches(file, upper(digest("b.txt"))));
  EXPECT_FALSE(shaMatches(file, digest("b.txt").substr(1)));
  EXPECT_FALSE(shaMatches(file, digest("pyxa-node/index.js")));
  EXPECT_FALSE(shaMatches(install() + "/missing", sha256Hex("")));
  EXPECT_FALSE(shaMatches(install(), sha256Hex("")));  // a folder cannot be read
}

TEST_F(Unpacking, UnpackedArchiveVerifiesAgainstItsOwnManifest) {
  const std::vector<ArchiveEntry> entries = {
      {"PyxaService", std::string(300000, 's')},
      {"pyxa-shift/public/index.html", "<html></html>"},
      {"package.json", "{\"version\":\"1.0.0\"}"},
  };
  // With manifest set, the archive gets a manifest entry computed from its entries, and the
  // unpacked copy must equal test::manifestFor byte for byte.
  ASSERT_EQ(unpack(entries, true), std::nullopt);
  EXPECT_EQ(verifyPayloadManifest(install()), std::nullopt);
  EXPECT_EQ(readFile(fs::path(install()) / kManifestName), test::manifestFor(entries));
}

}  // namespace
}  // namespace pyxa::installer
