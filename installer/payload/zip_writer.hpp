// Writes ZIP archives the installer's reader takes: one Deflate (or stored)
// entry per file, CRC-32 and sizes in the local and central headers, no
// folder entries. Used by the build to make the payload and by tests to make
// archives of every shape, damaged ones included.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pyxa::installer {

// Little-endian fields, as ZIP and ICO files store them.
void putLe16(std::string& out, std::uint32_t value);
void putLe32(std::string& out, std::uint32_t value);

class ZipWriter {
 public:
  struct Options {
    bool store = false;            // method 0 instead of Deflate
    std::uint16_t method = 0;      // when non-zero: this method number is written as is
    std::uint32_t crcXor = 0;      // flips bits of the recorded CRC-32
    std::int64_t sizeDelta = 0;    // added to the recorded uncompressed size
    std::int64_t compressedDelta = 0;  // added to the recorded compressed size
    std::uint32_t externalAttributes = 0;
  };

  // Throws std::runtime_error when the file cannot be created.
  explicit ZipWriter(const std::filesystem::path& archive);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds `data` as entry `name`.
  void addBytes(std::string_view name, std::string_view data, const Options& options);
  void addBytes(std::string_view name, std::string_view data) { addBytes(name, data, Options()); }
  // Adds a file's content, read and compressed in pieces; its SHA-256 in
  // hex goes to `sha256Hex` when given.
  void addFile(std::string_view name, const std::filesystem::path& file, std::string* sha256Hex,
               const Options& options);
  void addFile(std::string_view name, const std::filesystem::path& file, std::string* sha256Hex = nullptr) {
    addFile(name, file, sha256Hex, Options());
  }
  // Writes the central directory and closes the file.
  void finish();

 private:
  struct Central {
    std::string name;
    std::uint16_t method;
    std::uint32_t crc;
    std::uint32_t compressed;
    std::uint32_t size;
    std::uint32_t offset;
    std::uint32_t externalAttributes;
  };
  template <typename Source>
  void addEntry(std::string_view name, Source&& source, std::string* sha256Hex, const Options& options);

  std::FILE* file_ = nullptr;
  std::vector<Central> central_;
};

}  // namespace pyxa::installer
