// A small reader of ZIP archives held in memory (stored and Deflate entries,
// CRC-32 checked), over zlib's raw inflate. Entries are streamed out in
// pieces: nothing holds a second copy of the archive or of a whole entry.
#pragma once

#include "installer/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace pyxa::installer {

struct ZipEntry {
  std::string name;  // as stored, '/' separated
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t localHeaderOffset = 0;
  std::uint16_t madeBy = 0;  // high byte: the host system of the attributes
  std::uint32_t externalAttributes = 0;

  // A folder: the name ends with '/', or the attributes say so (the MS-DOS
  // directory bit, or a Unix S_IFDIR mode in the high half).
  bool isDirectory() const;
  // A file whose Unix mode (made on Unix) has an execute bit.
  bool isExecutable() const;
};

// One entry being decompressed; read() until it gives 0.
class ZipEntryReader {
 public:
  ZipEntryReader();
  ~ZipEntryReader();
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;

  // Up to `capacity` bytes of content into `out`; 0 at the end, after the
  // size and the CRC-32 have been checked. A damaged entry sets `error`.
  std::size_t read(std::byte* out, std::size_t capacity, Error& error);

 private:
  friend class ZipArchive;
  struct State;
  std::unique_ptr<State> state_;
};

class ZipArchive {
 public:
  // Reads the central directory of the archive in `data`, which must stay
  // alive and unchanged while the archive is used.
  static Error open(std::span<const std::byte> data, ZipArchive& archive);

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Starts decompressing `entry`: checks its local header, method and
  // bounds.
  Error openEntry(const ZipEntry& entry, ZipEntryReader& reader) const;

 private:
  std::span<const std::byte> data_;
  std::uint64_t directoryOffset_ = 0;  // where entry data must end
  std::vector<ZipEntry> entries_;
};

}  // namespace pyxa::installer
