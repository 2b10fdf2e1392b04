/*
 * Streams each entry through CRC-32, SHA-256 and, unless it is stored, raw Deflate into the open
 * file, then seeks back to fill in the local header that was first written with zero CRC and
 * sizes. Each entry's recorded values also go to central_, which finish turns into the central
 * directory and end record after the last entry, so finish must be the last call. The Options
 * deltas and CRC mask change only the recorded values, never the written data, so tests can make
 * archives whose headers disagree with their content.
 */
#include "installer/payload/zip_writer.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace pyxa::installer {

// Only the low 16 bits of v are kept; putLe32 writes the low half and then the high half, so
// 0x04034b50 becomes the bytes 50 4b 03 04.
void putLe16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void putLe32(std::string& out, std::uint32_t v) {
  putLe16(out, v & 0xFFFF);
  putLe16(out, v >> 16);
}

namespace {

// Size of both the read buffer and the Deflate output buffer in addEntry, so an entry is handled
// 256 KiB at a time.
constexpr std::size_t kChunk = 256 * 1024;

// Any short write throws, so a caller never goes on after a partly written entry or directory.
void writeAll(std::FILE* f, const void* data, std::size_t size) {
  if (size > 0 && std::fwrite(data, 1, size, f) != size) throw std::runtime_error("zip: write failed");
}

// Built twice per entry: first with zero CRC and sizes, then with the final values. Only
// fixed-width fields differ, so both have the same length, and addEntry can overwrite the first in
// place.
std::string localHeader(std::string_view name, std::uint16_t method, std::uint32_t crc, std::uint32_t compressed,
                        std::uint32_t size) {
  std::string h;
  putLe32(h, 0x04034b50);
  putLe16(h, 20);  // version needed
  putLe16(h, 0x0800);  // names are UTF-8
  putLe16(h, method);
  putLe16(h, 0);  // time
  putLe16(h, 0x21);  // date: 1980-01-01
  putLe32(h, crc);
  putLe32(h, compressed);
  putLe32(h, size);
  putLe16(h, static_cast<std::uint32_t>(name.size()));
  putLe16(h, 0);
  h += name;
  return h;
}

// Frees the digest context however addEntry is left, including when writeAll throws.
struct EvpDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Opens the file for binary writing, truncating it; when the constructor throws, the destructor
// does not run.
ZipWriter::ZipWriter(const std::filesystem::path& archive) {
  file_ = std::fopen(archive.c_str(), "wb");
  if (!file_) throw std::runtime_error("zip: cannot create " + archive.string());
}

// Closes the file only when finish has not already done so; such an archive has no central
// directory.
ZipWriter::~ZipWriter() {
  if (file_) std::fclose(file_);
}

// An explicit options.method wins, else 0 for store and 8 for Deflate. Data is compressed only
// when not stored and the method is 0 or 8, so Options{method = 12} writes the bytes as they are
// under method 12.
template <typename Source>
void ZipWriter::addEntry(std::string_view name, Source&& source, std::string* sha256Hex, const Options& options) {
  // Start of the local header, used to rewrite it later and recorded as the central directory's
  // offset.
  const long offset = std::ftell(file_);
  const std::uint16_t method = options.method ? options.method : options.store ? 0 : 8;
  const bool compress = !options.store && (options.method == 0 || options.method == 8);
  const std::string placeholder = localHeader(name, method, 0, 0, 0);
  writeAll(file_, placeholder.data(), placeholder.size());

  std::unique_ptr<EVP_MD_CTX, EvpDeleter> sha(EVP_MD_CTX_new());
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  z_stream zs{};
  // Negative window bits give raw Deflate with no zlib header or trailer, as ZIP method 8 expects.
  if (compress) deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  uLong crc = crc32(0, nullptr, 0);
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
  std::vector<char> in(kChunk);
  std::vector<unsigned char> out(kChunk);
  // Runs until source returns 0, and that last empty pass is the one that calls deflate with
  // Z_FINISH. A 600 KiB file is read as 256, 256, 88 and 0 KiB.
  for (bool last = false; !last;) {
    const std::size_t n = source(in.data(), in.size());
    last = n == 0;
    size += n;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(n));
    EVP_DigestUpdate(sha.get(), in.data(), n);
    if (!compress) {
      writeAll(file_, in.data(), n);
      compressed += n;
      continue;
    }
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(n);
    // deflate is called again while it fills the whole output buffer, since a full buffer means
    // more output may be waiting; with Z_FINISH this drains the stream to its end.
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      const std::size_t produced = out.size() - zs.avail_out;
      writeAll(file_, out.data(), produced);
      compressed += produced;
    } while (zs.avail_out == 0);
  }
  if (compress) deflateEnd(&zs);
  // Keeps both values inside the 32-bit header fields, since no ZIP64 records are written.
  if (size > 0xFFFFFFFEu || compressed > 0xFFFFFFFEu) throw std::runtime_error("zip: entry too large");

  // The deltas are added in signed 64-bit arithmetic and then truncated, so a sizeDelta of -1 on a
  // 10-byte entry records 9, and a crcXor of 1 flips the lowest CRC bit. The local and central
  // headers get the same altered values.
  Central c{std::string(name),
            method,
            static_cast<std::uint32_t>(crc) ^ options.crcXor,
            static_cast<std::uint32_t>(static_cast<std::int64_t>(compressed) + options.compressedDelta),
            static_cast<std::uint32_t>(static_cast<std::int64_t>(size) + options.sizeDelta),
            static_cast<std::uint32_t>(offset),
            options.externalAttributes};
  // Remembers where the data ends, rewrites the header at offset, then seeks back so the next
  // entry starts right after this one.
  const long end = std::ftell(file_);
  std::fseek(file_, offset, SEEK_SET);
  const std::string header = localHeader(name, method, c.crc, c.compressed, c.size);
  writeAll(file_, header.data(), header.size());
  std::fseek(file_, end, SEEK_SET);
  central_.push_back(std::move(c));

  // The digest is finalised only when a caller asks for it, and is written as 64 lowercase hex
  // digits, high nibble first.
  if (sha256Hex) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha.get(), digest.data(), &length);
    static constexpr char kHex[] = "0123456789abcdef";
    sha256Hex->clear();
    for (const auto b : digest) {
      *sha256Hex += kHex[b >> 4];
      *sha256Hex += kHex[b & 0xF];
    }
  }
}

// pos counts the bytes already handed out. Once it reaches data.size(), the lambda returns 0,
// which ends addEntry's loop. No digest is requested.
void ZipWriter::addBytes(std::string_view name, std::string_view data, const Options& options) {
  std::size_t pos = 0;
  addEntry(
      name,
      [&](char* buffer, std::size_t capacity) {
        const std::size_t n = std::min(capacity, data.size() - pos);
        std::copy_n(data.data() + pos, n, buffer);
        pos += n;
        return n;
      },
      nullptr, options);
}

// A zero externalAttributes is replaced by the file's permission bits in the high 16 bits, so a
// file with mode 0755 gives 0100755 shifted left by 16. A non-zero value from the caller is kept
// as it is.
void ZipWriter::addFile(std::string_view name, const std::filesystem::path& file, std::string* sha256Hex,
                        const Options& options) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("zip: cannot read " + file.string());
  Options withMode = options;
  if (withMode.externalAttributes == 0) {
    // The Unix mode of a regular file, so that programs stay executable.
    const auto perms = std::filesystem::status(file).permissions();
    withMode.externalAttributes = (0100000u | (static_cast<std::uint32_t>(perms) & 0777u)) << 16;
  }
  addEntry(
      name,
      [&](char* buffer, std::size_t capacity) {
        in.read(buffer, static_cast<std::streamsize>(capacity));
        return static_cast<std::size_t>(in.gcount());
      },
      sha256Hex, withMode);
}

// start is where the central directory begins. The end record carries it, the entry count twice
// and the directory size, which is measured before the end record is appended.
void ZipWriter::finish() {
  const long start = std::ftell(file_);
  std::string dir;
  for (const Central& c : central_) {
    putLe32(dir, 0x02014b50);
    putLe16(dir, (3 << 8) | 20);  // made by: Unix, ZIP format version 2.0
    putLe16(dir, 20);
    putLe16(dir, 0x0800);
    putLe16(dir, c.method);
    putLe16(dir, 0);
    putLe16(dir, 0x21);
    putLe32(dir, c.crc);
    putLe32(dir, c.compressed);
    putLe32(dir, c.size);
    putLe16(dir, static_cast<std::uint32_t>(c.name.size()));
    putLe16(dir, 0);
    putLe16(dir, 0);
    putLe16(dir, 0);
    putLe16(dir, 0);
    putLe32(dir, c.externalAttributes);
    putLe32(dir, c.offset);
    dir += c.name;
  }
  const auto dirSize = static_cast<std::uint32_t>(dir.size());
  putLe32(dir, 0x06054b50);
  putLe16(dir, 0);
  putLe16(dir, 0);
  putLe16(dir, static_cast<std::uint32_t>(central_.size()));
  putLe16(dir, static_cast<std::uint32_t>(central_.size()));
  putLe32(dir, dirSize);
  putLe32(dir, static_cast<std::uint32_t>(start));
  putLe16(dir, 0);
  writeAll(file_, dir.data(), dir.size());
  // file_ is cleared even when fclose fails, so the destructor never closes it a second time.
  if (std::fclose(file_) != 0) {
    file_ = nullptr;
    throw std::runtime_error("zip: close failed");
  }
  file_ = nullptr;
}

}  // namespace pyxa::installer
