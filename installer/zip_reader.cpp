/*
 * Reads a ZIP archive held in memory and streams its entries out. open scans backwards for the end
 * record, refuses multi-volume and ZIP64 archives, and copies every central directory record into
 * a ZipEntry. openEntry checks an entry's local header and bounds, then fills a
 * ZipEntryReader::State that points straight into the archive bytes. read hands out content by
 * memcpy for stored entries or by raw inflate for Deflate entries, counting the size and CRC-32
 * that finish compares at the end. The span given to open must therefore outlive the archive and
 * every reader made from it.
 */
#include "installer/zip_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace pyxa::installer {

namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
// Fixed parts of the end record, central header and local header; the name, extra and comment
// fields follow each of them.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflate = 8;

// ZIP fields are little-endian: bytes 0x50 0x4B give 0x4B50.
std::uint16_t u16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
}
std::uint32_t u32(const std::byte* p) { return u16(p) | (static_cast<std::uint32_t>(u16(p + 2)) << 16); }

Error zipError(const std::string& text) { return "zip: " + text; }

}  // namespace

namespace {

constexpr unsigned kUnixHost = 3;

}  // namespace

bool ZipEntry::isDirectory() const {
  if (!name.empty() && name.back() == '/') return true;
  if (externalAttributes & 0x10) return true;  // MS-DOS directory bit
  // A Unix mode sits in the high 16 bits. For example, 0x41ED0000 has the high half 040755, whose
  // S_IFMT bits (0170000) equal S_IFDIR (0040000).
  return (madeBy >> 8) == kUnixHost && ((externalAttributes >> 16) & 0170000) == 0040000;
}

bool ZipEntry::isExecutable() const {
  return (madeBy >> 8) == kUnixHost && ((externalAttributes >> 16) & 0111) != 0;
}

Error ZipArchive::open(std::span<const std::byte> data, ZipArchive& archive) {
  // Reset first, so that a failed open leaves no entries from an earlier use.
  archive = ZipArchive();
  archive.data_ = data;
  if (data.size() < kEndSize) return zipError("не является архивом ZIP");
  // The end record sits in the last 22 bytes plus at most 65535 of comment.
  const std::size_t lowest = data.size() > kEndSize + 0xFFFF ? data.size() - kEndSize - 0xFFFF : 0;
  std::size_t end = data.size() - kEndSize;
  for (;; --end) {
    // A signature counts only if the comment length stored at offset 20 fits in the data. For a
    // 100-byte archive with no comment, the record at 78 passes because 78 + 22 + 0 = 100.
    if (u32(data.data() + end) == kEndSig && end + kEndSize + u16(data.data() + end + 20) <= data.size()) break;
    if (end == lowest) return zipError("не является архивом ZIP");
  }
  const std::byte* e = data.data() + end;
  const std::uint16_t count = u16(e + 10);
  const std::uint32_t dirSize = u32(e + 12);
  const std::uint32_t dirOffset = u32(e + 16);
  // The disk numbers at offsets 4 and 6 must be 0, and the entries on this disk must equal the
  // total.
  if (u16(e + 4) != 0 || u16(e + 6) != 0 || u16(e + 8) != count) return zipError("многотомные архивы не поддерживаются");
  if (count == 0xFFFF || dirSize == 0xFFFFFFFF || dirOffset == 0xFFFFFFFF) return zipError("формат ZIP64 не поддерживается");
  // The sum is taken in 64 bits so that offset plus size cannot wrap; the directory must end
  // before the end record.
  if (static_cast<std::uint64_t>(dirOffset) + dirSize > end) return zipError("повреждён центральный каталог");
  // Kept so that openEntry can require every entry's data to end before the central directory.
  archive.directoryOffset_ = dirOffset;

  std::size_t pos = dirOffset;
  const std::size_t dirEnd = static_cast<std::size_t>(dirOffset) + dirSize;
  archive.entries_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    // The fixed 46 bytes are checked to be in range before any field is read from them.
    if (pos + kCentralSize > dirEnd || u32(data.data() + pos) != kCentralHeaderSig) {
      return zipError("повреждён центральный каталог");
    }
    const std::byte* c = data.data() + pos;
    ZipEntry entry;
    entry.madeBy = u16(c + 4);
    entry.flags = u16(c + 8);
    entry.method = u16(c + 10);
    entry.crc32 = u32(c + 16);
    entry.compressedSize = u32(c + 20);
    entry.size = u32(c + 24);
    const std::size_t nameLength = u16(c + 28);
    const std::size_t extraLength = u16(c + 30);
    const std::size_t commentLength = u16(c + 32);
    entry.externalAttributes = u32(c + 38);
    entry.localHeaderOffset = u32(c + 42);
    // Each variable length is at most 65535, and the total is checked against the directory's end
    // before the name is copied.
    const std::size_t next = pos + kCentralSize + nameLength + extraLength + commentLength;
    if (next > dirEnd) return zipError("повреждён центральный каталог");
    entry.name.assign(reinterpret_cast<const char*>(c + kCentralSize), nameLength);
    // All-ones values are ZIP64 placeholders whose real values would live in an extra field that
    // is not read.
    if (entry.compressedSize == 0xFFFFFFFF || entry.size == 0xFFFFFFFF || entry.localHeaderOffset == 0xFFFFFFFF) {
      return zipError("формат ZIP64 не поддерживается");
    }
    archive.entries_.push_back(std::move(entry));
    pos = next;
  }
  return std::nullopt;
}

struct ZipEntryReader::State {
  std::string name;
  std::uint16_t method = kStored;
  const std::byte* input = nullptr;
  std::uint64_t inputLeft = 0;
  std::uint64_t expectedSize = 0;
  std::uint32_t expectedCrc = 0;
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  bool done = false;
  bool inflating = false;
  bool streamEnded = false;
  z_stream zs{};

  ~State() {
    if (inflating) inflateEnd(&zs);
  }

  // Reached once the content has run out. It marks the reader done, so later reads return 0, and
  // it compares the counted size and CRC.
  Error finish() {
    done = true;
    if (produced != expectedSize) return zipError("неверный размер записи " + name);
    if (crc != expectedCrc) return zipError("неверная контрольная сумма CRC-32 записи " + name);
    return std::nullopt;
  }
};

ZipEntryReader::ZipEntryReader() = default;
ZipEntryReader::~ZipEntryReader() = default;
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;

Error ZipArchive::openEntry(const ZipEntry& entry, ZipEntryReader& reader) const {
  // Reset first: on any refusal below, the reader holds no state and its read returns 0.
  reader = ZipEntryReader();
  // Bit 0 of the general-purpose flags marks an encrypted entry.
  if (entry.flags & 0x1) return zipError("зашифрованная запись " + entry.name);
  if (entry.method != kStored && entry.method != kDeflate) {
    return zipError("неподдерживаемый метод сжатия " + std::to_string(entry.method) + " записи " + entry.name);
  }
  const std::uint64_t at = entry.localHeaderOffset;
  // The offset is 64-bit, so the sum cannot wrap. The local header must lie wholly before the
  // central directory.
  if (at + kLocalSize > directoryOffset_ || u32(data_.data() + at) != kLocalHeaderSig) {
    return zipError("повреждён локальный заголовок записи " + entry.name);
  }
  const std::byte* l = data_.data() + at;
  // The data starts after the local header's own name and extra lengths (offsets 26 and 28), which
  // may differ from the central ones.
  const std::uint64_t start = at + kLocalSize + u16(l + 26) + u16(l + 28);
  if (start + entry.compressedSize > directoryOffset_) {
    return zipError("запись " + entry.name + " выходит за пределы архива");
  }
  // A stored entry is copied byte for byte, so its two sizes must match.
  if (entry.method == kStored && entry.compressedSize != entry.size) {
    return zipError("неверный размер записи " + entry.name);
  }
  auto state = std::make_unique<ZipEntryReader::State>();
  state->name = entry.name;
  state->method = entry.method;
  state->input = data_.data() + start;
  state->inputLeft = entry.compressedSize;
  state->expectedSize = entry.size;
  state->expectedCrc = entry.crc32;
  // crc32 with a null buffer returns zlib's starting value for a running CRC.
  state->crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  if (entry.method == kDeflate) {
    // A negative window size selects raw Deflate, with no zlib header or trailer, as ZIP stores
    // it.
    if (inflateInit2(&state->zs, -MAX_WBITS) != Z_OK) return zipError("zlib не инициализирован");
    state->inflating = true;
    // Entries are below 4 GiB (no ZIP64), so the whole input fits avail_in.
    state->zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(state->input));
    state->zs.avail_in = static_cast<uInt>(entry.compressedSize);
  }
  reader.state_ = std::move(state);
  return std::nullopt;
}

std::size_t ZipEntryReader::read(std::byte* out, std::size_t capacity, Error& error) {
  error.reset();
  // A reader without state (default, or after a failed openEntry) or one already finished gives 0
  // with no error.
  if (!state_ || state_->done || capacity == 0) return 0;
  State& s = *state_;
  // Never more than one byte past the recorded size: an entry that grows past
  // it then fails the same way whatever buffer the caller reads with.
  const std::uint64_t left = s.expectedSize - s.produced;
  // At most left + 1 bytes are taken. With expected 10 and produced 10, capacity becomes 1, and
  // any extra byte then fails the size check below. The UINT64_MAX test keeps the + 1 from
  // wrapping to 0.
  capacity = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, left + (left < UINT64_MAX ? 1 : 0)));
  std::size_t n = 0;
  if (s.method == kStored) {
    // Once inputLeft reaches 0, n is 0 and the end checks run.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, s.inputLeft));
    std::memcpy(out, s.input, n);
    s.input += n;
    s.inputLeft -= n;
  } else {
    // A call may consume block headers without output; go on until output,
    // the stream's end, or the input runs out before the end.
    while (n == 0 && !s.streamEnded) {
      s.zs.next_out = reinterpret_cast<Bytef*>(out);
      // avail_out is a uInt, so a single call is capped at 1 GiB.
      s.zs.avail_out = static_cast<uInt>(std::min<std::size_t>(capacity, 1u << 30));
      const int rc = inflate(&s.zs, Z_NO_FLUSH);
      n = static_cast<std::size_t>(reinterpret_cast<std::byte*>(s.zs.next_out) - out);
      if (rc == Z_STREAM_END) {
        s.streamEnded = true;
      } else if (rc == Z_BUF_ERROR) {
        error = zipError("запись " + s.name + " обрывается");
        s.done = true;
        return 0;
      } else if (rc != Z_OK) {
        error = zipError("повреждены сжатые данные записи " + s.name);
        s.done = true;
        return 0;
      }
    }
  }
  // No output means the end: the stored input is used up or the Deflate stream has ended.
  if (n == 0) {
    error = s.finish();
    return 0;
  }
  s.produced += n;
  if (s.produced > s.expectedSize) {
    error = zipError("неверный размер записи " + s.name);
    s.done = true;
    return 0;
  }
  // The CRC covers only bytes that passed the size check and are returned to the caller.
  s.crc = static_cast<std::uint32_t>(crc32(s.crc, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(n)));
  return n;
}

}  // namespace pyxa::installer
