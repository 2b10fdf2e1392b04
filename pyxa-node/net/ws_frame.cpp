/*
 * Encodes WebSocket frames into strings and decodes them incrementally. The encoders share
 * writeFrameHeader, which picks the length form and takes a given or fresh random mask key.
 * encodeFrameTo copies and masks the payload; encodeFrameInPlace writes the header into room left
 * before the payload; appendFrameHeader returns the key so the caller can mask later pieces with
 * applyMask at their offsets. maskCopy is the XOR routine behind every path, the decoder included.
 * FrameDecoder::feed first takes frames lying whole in a chunk. Otherwise it gathers a split
 * header in header_ and hands on unmasked payload pieces, keeping maskOffset_ so the key stays
 * aligned across chunks.
 */
#include "pyxa-node/net/ws_frame.hpp"

#include "common/random.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pyxa::node {

namespace {

// A fresh key from the shared random pool for every masked frame that was not given one.
std::array<std::uint8_t, 4> nextMaskKey() {
  std::array<std::uint8_t, 4> key;
  random::fillFromPool(key.data(), key.size());
  return key;
}

// dst[i] = src[i] ^ key[(offset + i) % 4]; dst may equal src.
void maskCopy(char* dst, const char* src, std::size_t n, const std::array<std::uint8_t, 4>& key,
              std::uint64_t offset) {
  std::uint8_t k[4];
  // Rotates the key so k[0] belongs to the first byte; for offset 6, k is key[2], key[3], key[0],
  // key[1].
  for (int i = 0; i < 4; ++i) k[i] = key[(offset + i) % 4];
  std::uint32_t k32;
  std::memcpy(&k32, k, 4);
  // Both halves hold the same four bytes, so each 8-byte word lines up with the key pattern on
  // either byte order.
  const std::uint64_t k64 = static_cast<std::uint64_t>(k32) << 32 | k32;
  std::size_t i = 0;
  // memcpy into locals avoids alignment requirements on src and dst; 32 and 8 are multiples of 4,
  // so each block starts at k[0] again.
  for (; i + 32 <= n; i += 32) {
    std::uint64_t v[4];
    std::memcpy(v, src + i, 32);
    v[0] ^= k64;
    v[1] ^= k64;
    v[2] ^= k64;
    v[3] ^= k64;
    std::memcpy(dst + i, v, 32);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= k64;
    std::memcpy(dst + i, &v, 8);
  }
  // i is a multiple of 8 here, so k[i % 4] continues the pattern the word loops left off.
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ k[i % 4]);
}

}  // namespace

void applyMask(std::span<char> bytes, const std::array<std::uint8_t, 4>& key, std::uint64_t offset) {
  maskCopy(bytes.data(), bytes.data(), bytes.size(), key, offset);
}

namespace {

// Writes a frame header for `length` payload bytes into `header` (room for
// FRAME_HEADROOM bytes) and returns its size; `key` is the masking key used.
std::size_t writeFrameHeader(unsigned char* header, std::uint64_t length, const EncodeOptions& options,
                             std::array<std::uint8_t, 4>& key, const std::array<std::uint8_t, 4>* maskKey) {
  // Thrown before any header byte is written, so `out` or the buffer stays unchanged.
  if (length >= (1ull << 32)) throw std::length_error("WebSocket payload of 4 GiB or more");
  std::size_t h = 0;
  header[h++] = static_cast<unsigned char>((options.fin ? 0x80 : 0x00) | (options.opcode & 0x0F));
  const unsigned char maskBit = options.mask ? 0x80 : 0x00;
  // For example 100 takes one byte; 300 takes 126 followed by 0x01 0x2C; 70000 takes 127 followed
  // by eight big-endian bytes.
  if (length < 126) {
    header[h++] = static_cast<unsigned char>(maskBit | length);
  } else if (length < 65536) {
    header[h++] = maskBit | 126;
    header[h++] = static_cast<unsigned char>(length >> 8);
    header[h++] = static_cast<unsigned char>(length);
  } else {
    header[h++] = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) header[h++] = static_cast<unsigned char>(length >> shift);
  }
  if (options.mask) {
    key = maskKey ? *maskKey : nextMaskKey();
    std::memcpy(header + h, key.data(), 4);
    h += 4;
  }
  return h;
}

}  // namespace

void encodeFrameTo(std::string& out, std::string_view payload, const EncodeOptions& options,
                   const std::array<std::uint8_t, 4>* maskKey) {
  unsigned char header[FRAME_HEADROOM];
  std::array<std::uint8_t, 4> key{};
  const std::size_t h = writeFrameHeader(header, payload.size(), options, key, maskKey);
  // One reservation for header and payload, so the block appends below never reallocate.
  out.reserve(out.size() + h + payload.size());
  out.append(reinterpret_cast<const char*>(header), h);
  if (!options.mask) {
    out.append(payload);
    return;
  }
  // Copy and mask block by block, so each block is masked while it is still
  // in the cache: one pass over memory instead of two.
  constexpr std::size_t BLOCK = 16 * 1024;
  // Passing i as the offset keeps the key position continuous across blocks; for an empty payload
  // only the header is appended.
  for (std::size_t i = 0; i < payload.size(); i += BLOCK) {
    const std::size_t n = std::min(BLOCK, payload.size() - i);
    const std::size_t at = out.size();
    out.append(payload.data() + i, n);
    maskCopy(out.data() + at, out.data() + at, n, key, i);
  }
}

std::array<std::uint8_t, 4> appendFrameHeader(std::string& out, std::uint64_t length, const EncodeOptions& options) {
  unsigned char header[FRAME_HEADROOM];
  std::array<std::uint8_t, 4> key{};
  // No fixed key here; when options.mask is off the returned key stays all zero and is not meant
  // to be applied.
  const std::size_t h = writeFrameHeader(header, length, options, key, nullptr);
  out.append(reinterpret_cast<const char*>(header), h);
  return key;
}

std::size_t encodeFrameInPlace(std::string& buffer, std::size_t payloadStart, const EncodeOptions& options) {
  // The full FRAME_HEADROOM is required even when the actual header is shorter.
  if (payloadStart < FRAME_HEADROOM || payloadStart > buffer.size())
    throw std::invalid_argument("frame payload without room for its header");
  unsigned char header[FRAME_HEADROOM];
  std::array<std::uint8_t, 4> key{};
  const std::size_t h = writeFrameHeader(header, buffer.size() - payloadStart, options, key, nullptr);
  // The header ends right at payloadStart, so header and payload are contiguous; with payloadStart
  // 14 and 300 unmasked bytes, h is 4 and the frame starts at 10.
  std::memcpy(buffer.data() + payloadStart - h, header, h);
  if (options.mask) maskCopy(buffer.data() + payloadStart, buffer.data() + payloadStart, buffer.size() - payloadStart, key, 0);
  return payloadStart - h;
}

std::string encodeFrame(std::string_view payload, const EncodeOptions& options) {
  std::string out;
  encodeFrameTo(out, payload, options);
  return out;
}

namespace {

// Size of a header whose second byte is `b1` (written without branches:
// frame sizes vary, so branches here are mispredicted often).
std::size_t headerSize(unsigned char b1) {
  // Adds 2 for the 16-bit length form, 8 for the 64-bit form and 4 for a mask key; a second byte
  // of 0xFE gives 2+2+0+4 = 8.
  const unsigned len7 = b1 & 0x7F;
  return 2 + (static_cast<std::size_t>(len7 == 126) << 1) + (static_cast<std::size_t>(len7 == 127) << 3) +
         (static_cast<std::size_t>(b1 >> 7) << 2);
}

// parseHeader for a header followed by at least 14 readable bytes from `p`:
// reads every length form at once and picks one without branching.
void parseHeaderAhead(const unsigned char* p, FrameHeader& h) {
  const unsigned len7 = p[1] & 0x7F;
  std::uint16_t be16;
  std::uint64_t be64;
  // Both candidate lengths are read unconditionally and len7 then chooses; the caller's 14
  // readable bytes keep these reads in bounds.
  std::memcpy(&be16, p + 2, 2);
  std::memcpy(&be64, p + 2, 8);
  const std::uint64_t l16 = __builtin_bswap16(be16), l64 = __builtin_bswap64(be64);
  std::uint64_t length = len7 == 126 ? l16 : len7;
  h.length = len7 == 127 ? l64 : length;
  h.fin = (p[0] & 0x80) != 0;
  h.reserved = (p[0] >> 4) & 0x07;
  h.opcode = p[0] & 0x0F;
  h.masked = (p[1] & 0x80) != 0;
  // Copied even for an unmasked frame; those bytes still lie within the 14 and the key is then
  // ignored.
  std::memcpy(h.maskKey.data(), p + headerSize(p[1] & 0x7F), 4);
}

// Reads a complete header starting at `p`.
void parseHeader(const unsigned char* p, FrameHeader& h) {
  h.fin = (p[0] & 0x80) != 0;
  h.reserved = (p[0] >> 4) & 0x07;
  h.opcode = p[0] & 0x0F;
  h.masked = (p[1] & 0x80) != 0;
  std::size_t at = 2;
  const unsigned char len7 = p[1] & 0x7F;
  if (len7 == 126) {
    h.length = static_cast<std::uint64_t>(p[2]) << 8 | p[3];
    at = 4;
  } else if (len7 == 127) {
    h.length = 0;
    for (int i = 0; i < 8; ++i) h.length = h.length << 8 | p[2 + i];
    at = 10;
  } else {
    h.length = len7;
  }
  if (h.masked) std::memcpy(h.maskKey.data(), p + at, 4);
}

}  // namespace

FrameDecoder::Status FrameDecoder::feed(std::span<char> chunk, FrameSink& sink) {
  // A failed decoder stays failed: every later chunk reports tooLarge without being read.
  if (state_ == State::failed) return Status::tooLarge;
  char* data = chunk.data();
  const std::size_t n = chunk.size();
  std::size_t pos = 0;
  while (pos < n) {
    if (state_ == State::header) {
      if (headerLen_ == 0) {
        // Fast path: frames that lie whole in this chunk, one call each.
        const std::uint64_t limit = limit_;
        std::size_t p = pos;
        FrameHeader h;
        bool stopped = false;
        // Two bytes are the minimum needed to know a header's size.
        while (n - p >= 2) {
          const auto* at = reinterpret_cast<const unsigned char*>(data + p);
          const std::size_t size = headerSize(at[1]);
          if (n - p < size) break;
          if (n - p >= 14) parseHeaderAhead(at, h);
          else parseHeader(at, h);
          // A frame not wholly in the chunk, or one over the limit, leaves to the slow path, which
          // rejects the over-limit case at its own check.
          if (h.length > n - p - size || h.length > limit) break;
          char* payload = data + p + size;
          const auto length = static_cast<std::size_t>(h.length);
          // A whole frame starts its mask at key position 0.
          if (h.masked) maskCopy(payload, payload, length, h.maskKey, 0);
          p += size + length;
          if (!sink.onWholeFrame(h, std::string_view(payload, length))) {
            stopped = true;
            break;
          }
        }
        pos = p;
        if (stopped) return Status::stopped;
        if (pos == n) break;
      }
      const auto* at = reinterpret_cast<const unsigned char*>(data + pos);
      // Header complete in this chunk but payload not; the gather branch runs only when a header
      // is split or already partly held.
      if (headerLen_ == 0 && n - pos >= 2 && n - pos >= headerSize(at[1])) {
        // The whole header is in this chunk, the payload is not.
        parseHeader(at, current_);
        pos += headerSize(at[1]);
      } else {
        // A header split across chunks is gathered first (at most 14 bytes).
        const std::size_t need = headerLen_ >= 2 ? headerSize(header_[1]) : 2;
        const std::size_t take = std::min(need - headerLen_, n - pos);
        std::memcpy(header_.data() + headerLen_, data + pos, take);
        headerLen_ += take;
        pos += take;
        // After two bytes, a longer header loops again with the real size; a second byte of 0xFE
        // makes need 8, so six more bytes are taken.
        if (headerLen_ < need || (need == 2 && headerSize(header_[1]) > 2)) continue;
        parseHeader(header_.data(), current_);
        headerLen_ = 0;
      }
      if (current_.length > limit_) {
        state_ = State::failed;
        return Status::tooLarge;
      }
      remaining_ = current_.length;
      maskOffset_ = 0;
      if (!sink.onFrameStart(current_)) return Status::stopped;
      // An empty payload never enters the payload state, so start and end are reported together.
      if (remaining_ == 0) {
        if (!sink.onFrameEnd()) return Status::stopped;
      } else {
        state_ = State::payload;
      }
    } else {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - pos));
      if (current_.masked) {
        maskCopy(data + pos, data + pos, take, current_.maskKey, maskOffset_);
        // maskOffset_ keeps the key position when a payload spans chunks; 5 bytes here means the
        // next chunk starts at key byte 1.
        maskOffset_ += take;
      }
      remaining_ -= take;
      pos += take;
      // The piece points into the caller's chunk, already unmasked, and is valid only while that
      // chunk is.
      if (!sink.onFramePayload(std::string_view(data + pos - take, take))) return Status::stopped;
      if (remaining_ == 0) {
        state_ = State::header;
        if (!sink.onFrameEnd()) return Status::stopped;
      }
    }
  }
  return Status::ok;
}

}  // namespace pyxa::node
