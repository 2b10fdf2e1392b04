// The installer's ZIP reader: the central directory (ZipArchive::open), each
// entry's local header (openEntry) and its content (ZipEntryReader::read).
// Every entry is read twice, with a small buffer the input chooses and with a
// large one: both must give the same bytes and the same error, and an entry
// read without error must have exactly its recorded size.
#include "fuzz/fuzz_support.hpp"
#include "installer/zip_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace pyxa::installer;

constexpr const char* NAME = "zip";
constexpr std::size_t MAX_ENTRIES = 64;
constexpr std::size_t MAX_OUTPUT = 8u << 20;  // per entry; larger ones are only read partly

struct Read {
  Error openError;
  Error readError;
  std::string bytes;
  bool complete = false;
};

Read readEntry(const ZipArchive& archive, const ZipEntry& entry, std::size_t capacity) {
  Read out;
  ZipEntryReader reader;
  out.openError = archive.openEntry(entry, reader);
  if (out.openError) return out;
  std::vector<std::byte> buffer(capacity);
  while (out.bytes.size() < MAX_OUTPUT) {
    Error error;
    const std::size_t n = reader.read(buffer.data(), buffer.size(), error);
    PYXA_FUZZ_CHECK(NAME, n <= capacity);
    if (error) {
      PYXA_FUZZ_CHECK(NAME, n == 0);
      out.readError = std::move(error);
      return out;
    }
    if (n == 0) {
      out.complete = true;
      return out;
    }
    out.bytes.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pyxa::fuzz::Input input(data, size);
  const std::size_t smallCapacity = 1 + input.byte();
  const std::string_view rest = input.rest();
  // The archive in a buffer of its own size, so reads past its end are caught.
  std::vector<std::byte> bytes(rest.size());
  if (!rest.empty()) std::memcpy(bytes.data(), rest.data(), rest.size());

  ZipArchive archive;
  if (ZipArchive::open(bytes, archive)) return 0;
  std::size_t done = 0;
  for (const ZipEntry& entry : archive.entries()) {
    if (done++ == MAX_ENTRIES) break;
    entry.isDirectory();
    entry.isExecutable();
    const Read small = readEntry(archive, entry, smallCapacity);
    const Read large = readEntry(archive, entry, 256 * 1024);
    PYXA_FUZZ_CHECK(NAME, small.openError == large.openError);
    const std::size_t common = std::min(small.bytes.size(), large.bytes.size());
    PYXA_FUZZ_CHECK(NAME, small.bytes.compare(0, common, large.bytes, 0, common) == 0);
    if (small.complete && large.complete) {
      PYXA_FUZZ_CHECK(NAME, small.bytes == large.bytes && large.bytes.size() == entry.size);
    }
    if (large.bytes.size() < MAX_OUTPUT && small.bytes.size() < MAX_OUTPUT) {
      PYXA_FUZZ_CHECK(NAME, small.complete == large.complete && small.readError == large.readError);
    }
  }
  return 0;
}
