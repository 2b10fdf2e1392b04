/*
 * Tests the ZIP reader against archives written by the test writer. openArchive maps a file and
 * parses its central directory into a ZipArchive. readAll opens one entry with a ZipEntryReader
 * and pulls out its content in fixed-size pieces. The tests cover round trips of stored and
 * compressed entries at several piece sizes, the exact error for each kind of damage the writer's
 * options inject, and the rejection of bytes that are not an archive. They also check how folder
 * and executable marks come from the name, the maker system and the external attributes.
 */
#include "installer/zip_reader.hpp"

#include "tests/installer/fixtures.hpp"

#include <gtest/gtest.h>

#include <random>

namespace pyxa::installer {
namespace {

using test::ArchiveEntry;
using test::writeArchive;
namespace fs = std::filesystem;

// Holds the mapping beside the archive parsed from its bytes, so both live and are returned
// together.
struct Opened {
  platform::MappedFile file;
  ZipArchive zip;
};

// Failures are recorded with EXPECT, not ASSERT, so the function still returns and the caller's
// own checks fail next.
Opened openArchive(const fs::path& path) {
  Opened opened;
  std::error_code ec;
  opened.file = platform::MappedFile::open(path, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(ZipArchive::open(opened.file.bytes(), opened.zip), std::nullopt);
  return opened;
}

// Reads an entry in small pieces; the error of the read, if any.
Error readAll(const ZipArchive& zip, const ZipEntry& entry, std::string& content, std::size_t piece = 1000) {
  ZipEntryReader reader;
  if (auto error = zip.openEntry(entry, reader)) return error;
  std::vector<std::byte> buffer(piece);
  Error error;
  content.clear();
  // read returns zero both at the end and on a failure; error tells them apart and is what the
  // caller gets.
  while (const std::size_t n = reader.read(buffer.data(), buffer.size(), error)) {
    content.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  return error;
}

// About one byte in seven is arbitrary and the rest are one of four letters, so the text
// compresses without being trivial. The seed makes it repeatable.
std::string randomText(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen() % 7 == 0 ? gen() : 'a' + gen() % 4);
  return s;
}

TEST(ZipReader, ReadsWhatTheWriterWrote) {
  pyxa::test::TempDir dir;
  ZipWriter::Options stored;
  stored.store = true;
  const std::vector<ArchiveEntry> entries = {
      {"empty.txt", ""},
      {"pyxa-node/pyxa-node", randomText(700000, 1)},
      {"stored.bin", randomText(5000, 2), stored},
      {"pyxa-shift/public/index.html", "<html>страница</html>"},
  };
  writeArchive(dir / "a.zip", entries, false);
  const Opened opened = openArchive(dir / "a.zip");
  ASSERT_EQ(opened.zip.entries().size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    const ZipEntry& entry = opened.zip.entries()[i];
    EXPECT_EQ(entry.name, entries[i].name);
    EXPECT_FALSE(entry.isDirectory());
    // Each entry is read in 1-byte, 4 KiB and 1 MiB pieces. The 1-byte pass is skipped above 10000
    // bytes, so the 5000-byte entry gets all three sizes and the 700000-byte one only the two
    // larger.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
      if (piece == 1 && entries[i].content.size() > 10000) continue;
      std::string content;
      EXPECT_EQ(readAll(opened.zip, entry, content, piece), std::nullopt);
      EXPECT_EQ(content, entries[i].content);
    }
  }
}

// The archive still opens in openArchive; each kind of damage must surface only when x.bin is
// read.
TEST(ZipReader, DamagedEntriesFailWithTheReadersError) {
  struct Case {
    const char* label;
    ZipWriter::Options options;
    const char* error;
  };
  const auto with = [](auto change) {
    ZipWriter::Options o;
    change(o);
    return o;
  };
  // crcXor flips bits of the recorded CRC. compressedDelta shortens the recorded compressed size
  // or stretches it past the archive. sizeDelta moves the recorded content size by one either way.
  // method records an unknown compression method.
  const Case cases[] = {
      {"bad CRC", with([](auto& o) { o.crcXor = 1; }), "zip: неверная контрольная сумма CRC-32 записи x.bin"},
      {"bad CRC of a stored entry", with([](auto& o) { o.crcXor = 0x80000000u, o.store = true; }),
       "zip: неверная контрольная сумма CRC-32 записи x.bin"},
      {"truncated compressed data", with([](auto& o) { o.compressedDelta = -40; }),
       "zip: запись x.bin обрывается"},
      {"more content than recorded", with([](auto& o) { o.sizeDelta = -1; }), "zip: неверный размер записи x.bin"},
      {"less content than recorded", with([](auto& o) { o.sizeDelta = 1; }), "zip: неверный размер записи x.bin"},
      {"unknown method", with([](auto& o) { o.method = 12; }), "zip: неподдерживаемый метод сжатия 12 записи x.bin"},
      {"data past the directory", with([](auto& o) { o.compressedDelta = 100000; }),
       "zip: запись x.bin выходит за пределы архива"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    pyxa::test::TempDir dir;
    // 20000 bytes of content, so cutting 40 bytes from the compressed data still leaves part of
    // the entry.
    writeArchive(dir / "a.zip", {{"x.bin", randomText(20000, 3), c.options}}, false);
    const Opened opened = openArchive(dir / "a.zip");
    ASSERT_EQ(opened.zip.entries().size(), 1u);
    std::string content;
    EXPECT_EQ(readAll(opened.zip, opened.zip.entries()[0], content), c.error);
  }
}

TEST(ZipReader, RejectsWhatIsNotAnArchive) {
  pyxa::test::TempDir dir;
  writeArchive(dir / "a.zip", {{"a.txt", "hello"}}, false);
  const std::string good = pyxa::test::readFile(dir / "a.zip");
  struct Case {
    const char* label;
    std::string bytes;
    const char* error;
  };
  std::string badDirectory = good;
  // The code takes the end record to be the last 22 bytes, with the central directory's offset 16
  // bytes into it; 0x7f in its lowest byte moves that offset to where no directory is.
  badDirectory[badDirectory.size() - 22 + 16] = '\x7f';  // directory offset points elsewhere
  std::string badLocal = good;
  // This spoils the entry's local header, which open does not check; the fault appears only when
  // the entry is read.
  badLocal[0] = 'Q';
  const Case cases[] = {
      {"empty", "", "zip: не является архивом ZIP"},
      {"text", std::string(100, 'x'), "zip: не является архивом ZIP"},
      {"cut before the end record", good.substr(0, good.size() - 5), "zip: не является архивом ZIP"},
      {"directory offset out of range", badDirectory, "zip: повреждён центральный каталог"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ZipArchive zip;
    const auto bytes = std::as_bytes(std::span(c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(ZipArchive::open(bytes, zip), c.error);
  }
  ZipArchive zip;
  ASSERT_EQ(ZipArchive::open(std::as_bytes(std::span(badLocal.data(), badLocal.size())), zip), std::nullopt);
  std::string content;
  EXPECT_EQ(readAll(zip, zip.entries()[0], content), "zip: повреждён локальный заголовок записи a.txt");
}

// The high byte of madeBy names the maker system. With 0x03 the top 16 bits of the attributes hold
// a Unix mode, giving folder and executable marks. With 0x00 only the MS-DOS directory bit counts,
// so a 0755 mode there is ignored. A trailing slash marks a folder on its own.
TEST(ZipReader, FolderMarks) {
  struct Case {
    const char* name;
    std::uint16_t madeBy;
    std::uint32_t attributes;
    bool folder;
    bool executable;
  };
  const Case cases[] = {
      {"dir/", 0x0314, 0, true, false},
      {"dir", 0x0014, 0x10, true, false},            // MS-DOS directory bit
      {"dir", 0x0314, 0040755u << 16, true, true},   // Unix S_IFDIR
      {"prog", 0x0314, 0100755u << 16, false, true},
      {"text", 0x0314, 0100644u << 16, false, false},
      {"prog", 0x0014, 0100755u << 16, false, false},  // made on MS-DOS: no Unix mode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.attributes));
    ZipEntry entry;
    entry.name = c.name;
    entry.madeBy = c.madeBy;
    entry.externalAttributes = c.attributes;
    EXPECT_EQ(entry.isDirectory(), c.folder);
    EXPECT_EQ(entry.isExecutable(), c.executable);
  }
}

}  // namespace
}  // namespace pyxa::installer
