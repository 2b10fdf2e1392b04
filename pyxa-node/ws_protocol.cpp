/*
 * Implements a WebSocket subset over ByteStream: the opening handshake, frame encoding and
 * incremental decoding, and WebSocketConnection, which joins them. Incoming bytes flow from
 * readLoop into Receiver, which drives FrameDecoder::feed. The decoder calls back into Receiver as
 * a FrameSink, which assembles messages and answers control frames before the connection's
 * handlers run. Outgoing frames are encoded at once, queued by enqueue and written in batches by a
 * single writeLoop. closed_, writing_ and endAfterWrites_ order the close: no frame is sent after
 * it, the send side shuts once the queue is written, and reading goes on until the peer ends or
 * the linger timer closes the stream.
 */
#include "pyxa-node/ws_protocol.hpp"

#include "common/ascii.hpp"
#include "common/encoding.hpp"
#include "common/escaped.hpp"
#include "common/random.hpp"
#include "common/utf8.hpp"
#include "pyxa-node/detail/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace pyxa::node {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view BLANK_LINE = "\r\n\r\n";

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list `value` holds `token` (any letter case).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (equalsIgnoreCase(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Random bytes for masking keys, drawn from the cryptographic source in
// blocks so that a stream of small frames does not pay one call per frame.
std::array<std::uint8_t, 4> nextMaskKey() {
  // 4096 bytes hold 1024 keys. `used` starts at the pool size so the first call fills the pool,
  // and a failed RAND_bytes throws rather than returning a key.
  thread_local std::array<std::uint8_t, 4096> pool;
  thread_local std::size_t used = pool.size();
  if (used + 4 > pool.size()) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) throw std::runtime_error("random source failed");
    used = 0;
  }
  std::array<std::uint8_t, 4> key;
  std::memcpy(key.data(), pool.data() + used, 4);
  used += 4;
  return key;
}

// dst[i] = src[i] ^ key[(offset + i) % 4]; dst may equal src.
void maskCopy(char* dst, const char* src, std::size_t n, const std::array<std::uint8_t, 4>& key,
              std::uint64_t offset) {
  std::uint8_t k[4];
  // The key is rotated so k[0] belongs to dst[0]: with offset 6, k is key[2], key[3], key[0],
  // key[1].
  for (int i = 0; i < 4; ++i) k[i] = key[(offset + i) % 4];
  std::uint32_t k32;
  std::memcpy(&k32, k, 4);
  // Repeating the four key bytes in a 64-bit word masks 8 bytes at a time. Because 32 and 8 are
  // multiples of 4, the key phase still matches k[i % 4] in the closing byte loop.
  const std::uint64_t k64 = static_cast<std::uint64_t>(k32) << 32 | k32;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t v[4];
    // Copying through a local word avoids unaligned access. Each block is read whole before it is
    // written, which is why dst may equal src.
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
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ k[i % 4]);
}

bool isClosedStreamError(const error_code& ec) {
  // These count as an ordinary end of the stream, so the loops do not report them to onError.
  return ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated;
}

// Reads up to the first blank line. The bytes before it are returned; those
// after it are given back to the stream. Errors: the stream's, timed_out, or
// message_size when more than `limit` bytes come without a blank line.
asio::awaitable<std::tuple<error_code, std::string>> readHead(ByteStream& stream, std::size_t limit,
                                                              std::chrono::milliseconds timeLimit) {
  detail::Deadline deadline(stream.get_executor(), timeLimit, [&stream] { stream.close(); });
  std::string received;
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await stream.readSome(asio::buffer(chunk));
    if (ec) {
      if (deadline.expired()) ec = asio::error::timed_out;
      co_return std::make_tuple(ec, std::string());
    }
    // Resuming three bytes back finds a blank line split between two reads.
    std::size_t from = received.size() >= 3 ? received.size() - 3 : 0;
    received.append(chunk, n);
    std::size_t end = received.find(BLANK_LINE, from);
    if (end != std::string::npos && end <= limit) {
      stream.unread(std::string_view(received).substr(end + BLANK_LINE.size()));
      received.resize(end);
      co_return std::make_tuple(error_code(), std::move(received));
    }
    // message_size covers both a blank line past `limit` and `limit` exceeded with none found.
    if (end != std::string::npos || received.size() > limit)
      co_return std::make_tuple(error_code(asio::error::message_size), std::string());
  }
}

}  // namespace

// ---- handshake -----------------------------------------------------------

std::string generateClientKey() { return encoding::base64Encode(random::randomBytes(16)); }

std::string buildHandshakeRequest(std::string_view hostText, std::string_view path, std::string_view key,
                                  const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
  std::string out;
  out.reserve(160 + hostText.size() + path.size());
  out.append("GET ").append(path).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(hostText).append(CRLF);
  out.append("Upgrade: websocket\r\n");
  out.append("Connection: Upgrade\r\n");
  out.append("Sec-WebSocket-Key: ").append(key).append(CRLF);
  out.append("Sec-WebSocket-Version: 13\r\n");
  for (const auto& [name, value] : extraHeaders) out.append(name).append(": ").append(value).append(CRLF);
  out.append(CRLF);
  return out;
}

std::string computeAcceptKey(std::string_view clientKey) {
  std::string text(clientKey);
  text.append(WS_GUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return encoding::base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string buildHandshakeResponse(std::string_view acceptKey) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out.append(acceptKey).append(CRLF).append(CRLF);
  return out;
}

asio::awaitable<ClientHandshakeResult> performClientHandshake(ByteStream& stream, std::string_view hostText,
                                                              std::string_view path,
                                                              std::chrono::milliseconds timeLimit) {
  ClientHandshakeResult result;
  const std::string request = buildHandshakeRequest(hostText, path, generateClientKey());
  if (error_code ec = co_await stream.writeAll(request)) {
    result.error = ec;
    co_return result;
  }
  auto [ec, head] = co_await readHead(stream, MAX_HANDSHAKE_BYTES, timeLimit);
  if (ec) {
    result.error = ec;
    co_return result;
  }
  result.firstLine = utf8::text(head.substr(0, head.find(CRLF)));
  // Only the status line's prefix decides acceptance; any other status is a rejection.
  result.outcome = head.starts_with("HTTP/1.1 101") ? ClientHandshakeResult::Outcome::accepted
                                                    : ClientHandshakeResult::Outcome::rejected;
  co_return result;
}

std::optional<std::string_view> HandshakeRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalsIgnoreCase(n, name)) return std::string_view(v);
  return std::nullopt;
}

bool HandshakeRequest::isWebSocketUpgrade() const {
  auto upgrade = header("Upgrade");
  auto connection = header("Connection");
  auto version = header("Sec-WebSocket-Version");
  auto key = header("Sec-WebSocket-Key");
  // Header names and tokens compare without regard to case, but the method and version compare
  // exactly.
  return method == "GET" && upgrade && hasToken(*upgrade, "websocket") && connection &&
         hasToken(*connection, "upgrade") && version && *version == "13" && key && !key->empty();
}

std::optional<HandshakeRequest> parseHandshakeRequest(std::string_view head) {
  HandshakeRequest request;
  std::size_t lineEnd = head.find(CRLF);
  std::string_view line = head.substr(0, lineEnd);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // The request line must be three parts separated by single spaces, with a nonempty method and
  // target.
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1 || line.find(' ', sp2 + 1) != std::string_view::npos)
    return std::nullopt;
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  request.version = line.substr(sp2 + 1);
  if (!request.version.starts_with("HTTP/")) return std::nullopt;
  while (lineEnd != std::string_view::npos) {
    head.remove_prefix(lineEnd + CRLF.size());
    lineEnd = head.find(CRLF);
    line = head.substr(0, lineEnd);
    std::size_t colon = line.find(':');
    // A line without a colon, or one starting with one, rejects the whole request, an empty line
    // included.
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    request.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

asio::awaitable<ServerHandshakeResult> acceptServerHandshake(ByteStream& stream, std::chrono::milliseconds timeLimit) {
  ServerHandshakeResult result;
  auto [ec, head] = co_await readHead(stream, MAX_HANDSHAKE_BYTES, timeLimit);
  if (ec) {
    result.error = ec;
    co_return result;
  }
  auto request = parseHandshakeRequest(head);
  if (!request || !request->isWebSocketUpgrade()) {
    // The 400 is sent for both a parse failure and a non-upgrade request. Its write result is not
    // checked.
    co_await stream.writeAll("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    result.error = asio::error::invalid_argument;
    co_return result;
  }
  result.request = std::move(*request);
  // The key is present here, because isWebSocketUpgrade required a nonempty one.
  const std::string response = buildHandshakeResponse(computeAcceptKey(*result.request.header("Sec-WebSocket-Key")));
  result.error = co_await stream.writeAll(response);
  co_return result;
}

// ---- frames --------------------------------------------------------------

void applyMask(std::span<char> bytes, const std::array<std::uint8_t, 4>& key, std::uint64_t offset) {
  // `offset` is the payload position of bytes[0`], so a payload masked in pieces gets the same key
  // phase as one masked in a single pass.
  maskCopy(bytes.data(), bytes.data(), bytes.size(), key, offset);
}

namespace {

// Writes a frame header for `length` payload bytes into `header` (room for
// FRAME_HEADROOM bytes) and returns its size; `key` is the masking key used.
std::size_t writeFrameHeader(unsigned char* header, std::uint64_t length, const EncodeOptions& options,
                             std::array<std::uint8_t, 4>& key, const std::array<std::uint8_t, 4>* maskKey) {
  // Lengths of 2^32 or more throw length_error before any byte is written.
  if (length >= (1ull << 32)) throw std::length_error("WebSocket payload of 4 GiB or more");
  std::size_t h = 0;
  header[h++] = static_cast<unsigned char>((options.fin ? 0x80 : 0x00) | (options.opcode & 0x0F));
  const unsigned char maskBit = options.mask ? 0x80 : 0x00;
  // Below 126 the length fits in the second byte. Up to 65535 it is 126 plus two big-endian bytes,
  // and above that 127 plus eight. A 300-byte payload gives 126, 0x01, 0x2C: a 4-byte header, or 8
  // bytes when masked.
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
    // A given maskKey replaces the random one. The key used is returned through `key` so the
    // caller masks the payload with the same bytes.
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
  // `out` is appended to, not cleared, so several frames can be built one after another in one
  // string.
  out.reserve(out.size() + h + payload.size());
  out.append(reinterpret_cast<const char*>(header), h);
  if (!options.mask) {
    out.append(payload);
    return;
  }
  // Copy and mask block by block, so each block is masked while it is still
  // in the cache: one pass over memory instead of two.
  constexpr std::size_t BLOCK = 16 * 1024;
  for (std::size_t i = 0; i < payload.size(); i += BLOCK) {
    const std::size_t n = std::min(BLOCK, payload.size() - i);
    const std::size_t at = out.size();
    out.append(payload.data() + i, n);
    // Passing i as the offset keeps the key phase right from block to block.
    maskCopy(out.data() + at, out.data() + at, n, key, i);
  }
}

std::size_t encodeFrameInPlace(std::string& buffer, std::size_t payloadStart, const EncodeOptions& options) {
  // The caller leaves FRAME_HEADROOM free bytes before the payload, and the header is written just
  // before payloadStart. For 200 payload bytes the header is 4 bytes for a server and 8 for a
  // client, so the frame starts at payloadStart - 4 or - 8. Earlier bytes stay unused.
  if (payloadStart < FRAME_HEADROOM || payloadStart > buffer.size())
    throw std::invalid_argument("frame payload without room for its header");
  unsigned char header[FRAME_HEADROOM];
  std::array<std::uint8_t, 4> key{};
  const std::size_t h = writeFrameHeader(header, buffer.size() - payloadStart, options, key, nullptr);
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
  // The sum is 2, plus 2 for the 16-bit form, 8 for the 64-bit form and 4 for the mask bit. 0xFE
  // (masked, 126) gives 8 and 0xFF gives 14.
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
  std::memcpy(&be16, p + 2, 2);
  // Both length forms are loaded from p+2 whichever one applies, which is why 14 readable bytes
  // are required.
  std::memcpy(&be64, p + 2, 8);
  const std::uint64_t l16 = __builtin_bswap16(be16), l64 = __builtin_bswap64(be64);
  std::uint64_t length = len7 == 126 ? l16 : len7;
  h.length = len7 == 127 ? l64 : length;
  h.fin = (p[0] & 0x80) != 0;
  h.reserved = (p[0] >> 4) & 0x07;
  h.opcode = p[0] & 0x0F;
  h.masked = (p[1] & 0x80) != 0;
  // Masking p[1] with 0x7F drops the mask bit, so headerSize gives the key's offset of 2, 4 or 10.
  // The four bytes are copied even for an unmasked frame, where they are ignored.
  std::memcpy(h.maskKey.data(), p + headerSize(p[1] & 0x7F), 4);
}

// Reads a complete header starting at `p`.
void parseHeader(const unsigned char* p, FrameHeader& h) {
  // Needs the whole header readable at p. For an unmasked frame it leaves maskKey untouched.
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
  // failed is permanent: after one frame over the limit, every later call returns tooLarge without
  // reading.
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
        while (n - p >= 2) {
          const auto* at = reinterpret_cast<const unsigned char*>(data + p);
          const std::size_t size = headerSize(at[1]);
          if (n - p < size) break;
          // parseHeaderAhead needs 14 bytes from p, so near the chunk's end the byte-wise
          // parseHeader is used instead.
          if (n - p >= 14) parseHeaderAhead(at, h);
          else parseHeader(at, h);
          // The fast path stops at a payload running past the chunk or a frame over the limit. The
          // slow path below then streams that payload or reports tooLarge.
          if (h.length > n - p - size || h.length > limit) break;
          char* payload = data + p + size;
          const auto length = static_cast<std::size_t>(h.length);
          // Unmasking happens inside the caller's chunk, so the sink receives a view into that
          // buffer, valid only during the call.
          if (h.masked) maskCopy(payload, payload, length, h.maskKey, 0);
          p += size + length;
          if (!sink.onWholeFrame(h, std::string_view(payload, length))) {
            stopped = true;
            break;
          }
        }
        pos = p;
        if (stopped) return Status::stopped;
        // pos == n only when the chunk ended exactly on a frame boundary.
        if (pos == n) break;
      }
      const auto* at = reinterpret_cast<const unsigned char*>(data + pos);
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
        // Once two bytes are held the real size is known. If it is larger, `continue` lets the
        // next pass gather the rest with the new `need`. A chunk holding one header byte leaves
        // headerLen_ = 1 for the next call.
        if (headerLen_ < need || (need == 2 && headerSize(header_[1]) > 2)) continue;
        parseHeader(header_.data(), current_);
        headerLen_ = 0;
      }
      // The announced length is checked before any payload is taken, and failing here makes the
      // decoder fail for good.
      if (current_.length > limit_) {
        state_ = State::failed;
        return Status::tooLarge;
      }
      remaining_ = current_.length;
      // The mask offset restarts per frame and grows with each piece, so a payload split across
      // chunks is unmasked with the right key bytes.
      maskOffset_ = 0;
      if (!sink.onFrameStart(current_)) return Status::stopped;
      // A frame with an empty payload ends at once and never enters payload state.
      if (remaining_ == 0) {
        if (!sink.onFrameEnd()) return Status::stopped;
      } else {
        state_ = State::payload;
      }
    } else {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - pos));
      if (current_.masked) {
        maskCopy(data + pos, data + pos, take, current_.maskKey, maskOffset_);
        maskOffset_ += take;
      }
      remaining_ -= take;
      pos += take;
      if (!sink.onFramePayload(std::string_view(data + pos - take, take))) return Status::stopped;
      if (remaining_ == 0) {
        state_ = State::header;
        if (!sink.onFrameEnd()) return Status::stopped;
      }
    }
  }
  return Status::ok;
}

std::vector<Frame> FrameDecoder::push(std::string_view chunk) {
  struct Collector final : FrameSink {
    Frame& partial;
    std::vector<Frame> frames;
    explicit Collector(Frame& p) : partial(p) {}
    bool onFrameStart(const FrameHeader& h) override {
      partial.fin = h.fin;
      partial.opcode = h.opcode;
      partial.masked = h.masked;
      partial.payload.clear();
      // At most 64 MiB (1 << 26) is reserved ahead, so an announced length that never arrives
      // cannot force a huge allocation. Larger payloads grow as pieces come.
      partial.payload.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(h.length, 1u << 26)));
      return true;
    }
    bool onFramePayload(std::string_view piece) override {
      partial.payload.append(piece);
      return true;
    }
    bool onFrameEnd() override {
      frames.push_back(std::move(partial));
      partial = Frame{};
      return true;
    }
  } collector(partial_);
  // feed unmasks in place, so the read-only chunk is copied into scratch_ first. partial_ carries
  // an unfinished frame from one call to the next.
  scratch_.assign(chunk);
  if (feed(std::span<char>(scratch_.data(), scratch_.size()), collector) == Status::tooLarge)
    throw DecodeError("frame larger than " + std::to_string(limit_) + " bytes");
  return std::move(collector.frames);
}

// ---- connection ----------------------------------------------------------

// Turns decoded frames into the connection's events.
class WebSocketConnection::Receiver final : public FrameSink {
 public:
  explicit Receiver(WebSocketConnection& c) : conn_(c), decoder_(c.options_.protocolLimitBytes) {}

  FrameDecoder::Status feed(std::span<char> chunk) { return decoder_.feed(chunk, *this); }

  bool onFrameStart(const FrameHeader& h) override {
    if (conn_.closed_) return false;
    // A server must receive masked frames and a client unmasked ones. A mismatch closes with 1002
    // and stops decoding.
    if (h.masked != conn_.isServer()) {
      conn_.close(1002, "mask mismatch");
      return false;
    }
    header_ = h;
    // Control frames may come between the fragments of a data message. They collect in control_
    // without touching the message state.
    if (h.opcode == OPCODE::CLOSE || h.opcode == OPCODE::PING || h.opcode == OPCODE::PONG) {
      kind_ = Kind::control;
      control_.clear();
      return true;
    }
    if (h.opcode == OPCODE::TEXT || h.opcode == OPCODE::BINARY) {
      // A new message drops one still unfinished.
      inMessage_ = true;
      messageOpcode_ = h.opcode;
      messageBytes_ = 0;
      skipping_ = false;
      std::string().swap(message_);
    } else if (h.opcode != OPCODE::CONTINUATION || !inMessage_) {
      kind_ = Kind::ignored;  // unknown opcodes, and continuations of nothing
      return true;
    }
    kind_ = Kind::data;
    // messageBytes_ sums the announced lengths of all fragments, so both limits apply to the whole
    // message before its payload arrives.
    messageBytes_ += h.length;
    if (messageBytes_ > conn_.options_.protocolLimitBytes) {
      conn_.reportError("message larger than " + std::to_string(conn_.options_.protocolLimitBytes) + " bytes");
      conn_.close(1002, "protocol error");
      return false;
    }
    // Past maxMessageBytes but within protocolLimitBytes, the message is read and dropped and the
    // connection stays open.
    if (messageBytes_ > conn_.options_.maxMessageBytes) {
      skipping_ = true;
      std::string().swap(message_);
    } else if (message_.capacity() < messageBytes_) {
      // Grow ahead of the payload, but never trust a size that has not arrived.
      constexpr std::uint64_t AHEAD = 64ull << 20;
      // Doubling keeps appends cheap, but at most 64 MiB is reserved beyond the bytes already
      // held. With capacity 0 and a 200 MiB frame, 64 MiB is reserved and the rest grows by append
      // as it arrives.
      std::uint64_t want = std::max<std::uint64_t>(messageBytes_, message_.capacity() * 2);
      message_.reserve(static_cast<std::size_t>(std::min(want, message_.size() + AHEAD)));
    }
    return true;
  }

  bool onFramePayload(std::string_view piece) override {
    if (kind_ == Kind::control) control_.append(piece);
    else if (kind_ == Kind::data && !skipping_) message_.append(piece);
    return true;
  }

  bool onFrameEnd() override {
    if (kind_ == Kind::control) return onControl();
    // A non-final data frame ends without an event; the message is delivered at the fragment with
    // fin set.
    if (kind_ == Kind::data && header_.fin) {
      inMessage_ = false;
      if (skipping_) {
        skipping_ = false;
        return true;
      }
      std::string data;
      data.swap(message_);
      const bool binary = messageOpcode_ != OPCODE::TEXT;
      // Invalid UTF-8 in a text message is replaced, not refused.
      if (!binary && !utf8::isValid(data)) data = utf8::decodeReplacing(data);  // valid text is not copied
      if (conn_.handlers_.onMessage) conn_.handlers_.onMessage(std::move(data), binary);
      // A handler that closes the connection stops the decoder from handing out more frames from
      // this chunk.
      return !conn_.closed_;
    }
    return true;
  }

 private:
  enum class Kind { data, control, ignored };

  bool onControl() {
    switch (header_.opcode) {
      case OPCODE::CLOSE: {
        int code = 1005;
        if (control_.size() >= 2)
          code = static_cast<unsigned char>(control_[0]) << 8 | static_cast<unsigned char>(control_[1]);
        // No close frame in answer: the peer's close ends the connection here.
        std::string reason;
        if (conn_.options_.keepPeerCloseReason && control_.size() > 2)
          reason = utf8::decodeReplacing(std::string_view(control_).substr(2));
        // becomeClosed sets closed_ first, so endOurSide shuts the send side without a close frame
        // going back. Returning false stops decoding.
        conn_.becomeClosed(code, std::move(reason));
        conn_.endOurSide();
        return false;
      }
      case OPCODE::PING:
        // A ping is answered with a pong carrying the same payload.
        conn_.sendFrame(control_, OPCODE::PONG);
        return true;
      // Only PONG reaches here, since onFrameStart marks just the three control opcodes as
      // control.
      default:
        if (conn_.handlers_.onPong) conn_.handlers_.onPong();
        return !conn_.closed_;
    }
  }

  WebSocketConnection& conn_;
  FrameDecoder decoder_;
  FrameHeader header_;
  Kind kind_ = Kind::ignored;
  std::string control_;
  bool inMessage_ = false;
  std::uint8_t messageOpcode_ = 0;
  std::uint64_t messageBytes_ = 0;  // announced so far, all fragments
  bool skipping_ = false;           // over maxMessageBytes: read and dropped
  std::string message_;
};

WebSocketConnection::WebSocketConnection(ByteStreamPtr stream, Role role, Options options)
    : stream_(std::move(stream)),
      role_(role),
      options_(options),
      lingerTimer_(stream_->get_executor()),
      drainSignal_(stream_->get_executor(), asio::steady_timer::time_point::max()) {
  // The Receiver is built in the body, after options_, because its decoder reads the protocol
  // limit from it.
  receiver_ = std::make_unique<Receiver>(*this);
}

WebSocketConnection::~WebSocketConnection() = default;

std::shared_ptr<WebSocketConnection> WebSocketConnection::make(ByteStreamPtr stream, Role role, Options options) {
  return std::shared_ptr<WebSocketConnection>(new WebSocketConnection(std::move(stream), role, options));
}

std::function<void(std::exception_ptr)> WebSocketConnection::escaped() {
  // An exception leaving a spawned coroutine becomes a reportError call on this connection.
  return reportEscaped([self = shared_from_this()](const std::string& what) { self->reportError(what); });
}

void WebSocketConnection::start() {
  // Repeated calls do nothing, so only one read loop ever runs.
  if (started_) return;
  started_ = true;
  asio::co_spawn(stream_->get_executor(), readLoop(shared_from_this()), escaped());
}

asio::awaitable<void> WebSocketConnection::readLoop(std::shared_ptr<WebSocketConnection> /*keepAlive*/) {
  // The buffer holds at least 1024 bytes even when readChunkBytes is smaller.
  std::string buffer(std::max<std::size_t>(options_.readChunkBytes, 1024), '\0');
  for (;;) {
    auto [ec, n] = co_await stream_->readSome(asio::buffer(buffer));
    if (ec) {
      // A stream error after our own close is expected and stays silent. Before it, an ordinary
      // end closes with 1006 quietly, and any other error is first reported as a socket error.
      if (!closed_) {
        if (!isClosedStreamError(ec)) reportError(ec.message(), true);
        becomeClosed(1006, "socket closed");
      }
      break;
    }
    // After closed_, bytes are read and discarded until the peer ends its side or the linger timer
    // closes the stream.
    if (closed_) continue;  // after our close: drain until the peer ends its side
    // A handler may already have closed during feed, and the !closed_ test avoids a second close.
    if (receiver_->feed(std::span<char>(buffer.data(), n)) == FrameDecoder::Status::tooLarge && !closed_) {
      reportError("frame larger than " + std::to_string(options_.protocolLimitBytes) + " bytes");
      close(1002, "protocol error");
    }
  }
  stream_->close();
  // Cancelling makes the linger handler see an error and skip its close.
  lingerTimer_.cancel();
  // Handlers may hold the connection's owner; let go of them now that no
  // further event can come.
  handlers_ = Handlers{};
}

void WebSocketConnection::enqueue(Outgoing frame) {
  // queuedBytes_ counts encoded bytes not yet handed to a write. drained() waits for it to reach
  // zero.
  queuedBytes_ += frame.view().size();
  queue_.push_back(std::move(frame));
  // writing_ keeps to one writeLoop at a time, so frames leave in queue order.
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(stream_->get_executor(), writeLoop(shared_from_this()), escaped());
  }
}

asio::awaitable<void> WebSocketConnection::writeLoop(std::shared_ptr<WebSocketConnection> /*keepAlive*/) {
  constexpr std::size_t BATCH_BYTES = 256 * 1024;
  Outgoing batch;
  while (!queue_.empty()) {
    // Small frames go out together; a large one on its own, without a copy.
    if (queue_.front().view().size() >= BATCH_BYTES || queue_.size() == 1) {
      batch = std::move(queue_.front());
      queue_.pop_front();
    } else {
      batch.bytes.clear();
      batch.from = 0;
      // The front frame is under 256 KiB in this branch, so every batch takes at least one frame.
      while (!queue_.empty() && batch.bytes.size() + queue_.front().view().size() <= BATCH_BYTES) {
        batch.bytes.append(queue_.front().view());
        queue_.pop_front();
      }
    }
    queuedBytes_ -= batch.view().size();
    // drained() is woken before this last write completes, so it waits for bytes handed to
    // writeAll, not for bytes sent.
    if (queue_.empty()) drainSignal_.cancel();
    if (error_code ec = co_await stream_->writeAll(batch.view())) {
      if (!closed_ && !isClosedStreamError(ec)) reportError(ec.message(), true);
      // After a failed write, every queued frame is dropped.
      queue_.clear();
      queuedBytes_ = 0;
      stream_->close();  // the read loop then reports the closing
      break;
    }
  }
  writing_ = false;
  // A close requested while writing is carried out here, once the queue has gone out.
  if (endAfterWrites_ && stream_->isOpen()) shutdownNow();
}

void WebSocketConnection::send(std::string_view text) { sendFrame(text, OPCODE::TEXT); }

void WebSocketConnection::sendPrepared(std::string buffer, std::size_t payloadStart) {
  if (closed_) return;
  // The buffer must follow encodeFrameInPlace's layout; sending starts at the returned frame
  // start.
  const std::size_t from = encodeFrameInPlace(buffer, payloadStart, EncodeOptions{OPCODE::TEXT, true, role_ == Role::client});
  enqueue(Outgoing{std::move(buffer), from});
}

void WebSocketConnection::ping() { sendFrame({}, OPCODE::PING); }

void WebSocketConnection::sendFrame(std::string_view payload, std::uint8_t opcode, bool fin) {
  if (closed_) return;
  Outgoing frame;
  // A client masks its frames and a server does not.
  encodeFrameTo(frame.bytes, payload, EncodeOptions{opcode, fin, role_ == Role::client});
  enqueue(std::move(frame));
}

void WebSocketConnection::close(int code, std::string_view reason) {
  if (closed_) return;
  // 0 stands for a normal close and is sent as 1000.
  if (code == 0) code = 1000;
  std::string payload;
  // The code goes first, big-endian, so 1002 becomes 0x03, 0xEA, followed by the reason bytes.
  payload += static_cast<char>((code >> 8) & 0xFF);
  payload += static_cast<char>(code & 0xFF);
  payload.append(reason);
  // The close frame is queued while closed_ is still false. Once the next lines set it, sendFrame
  // drops every further frame.
  sendFrame(payload, OPCODE::CLOSE);
  // Keeps the connection alive through onClose even if the handler drops the last outside
  // reference.
  auto self = shared_from_this();
  closed_ = true;
  endOurSide();
  if (handlers_.onClose) handlers_.onClose(code, std::string(reason));
}

void WebSocketConnection::abort() {
  auto self = shared_from_this();
  // Unlike close, queued frames are dropped and no close frame is sent.
  queue_.clear();
  queuedBytes_ = 0;
  stream_->close();
  becomeClosed(1006, "socket closed");
}

void WebSocketConnection::becomeClosed(int code, std::string reason) {
  if (closed_) return;
  auto self = shared_from_this();
  closed_ = true;
  // Cancelling the drain timer lets drained() waiters see closed_ and return.
  drainSignal_.cancel();
  if (handlers_.onClose) handlers_.onClose(code, std::move(reason));
}

asio::awaitable<void> WebSocketConnection::drained() {
  auto self = shared_from_this();  // the connection outlives the wait
  while (queuedBytes_ > 0 && !closed_) co_await drainSignal_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void WebSocketConnection::reportError(std::string message, bool socketError) {
  // Only the first error reaches the handlers; later ones are dropped.
  if (errorReported_) return;
  errorReported_ = true;
  auto self = shared_from_this();
  if (socketError && handlers_.onSocketError) handlers_.onSocketError(message);
  if (handlers_.onError) handlers_.onError(std::move(message));
}

void WebSocketConnection::endOurSide() {
  if (endAfterWrites_) return;
  endAfterWrites_ = true;
  // While writeLoop runs, it calls shutdownNow itself after its last batch, so queued frames, the
  // close frame included, go out first.
  if (!writing_) shutdownNow();
}

void WebSocketConnection::shutdownNow() {
  // Half-closes the stream: the peer sees our end while we can still read its last bytes.
  stream_->shutdownSend();
  // Without a reader (never started) nobody waits for the peer's end.
  if (!started_) {
    stream_->close();
    return;
  }
  // If the peer does not end its side within CLOSE_LINGER, the timer closes the stream, which ends
  // readLoop. A cancelled wait leaves the stream alone.
  lingerTimer_.expires_after(CLOSE_LINGER);
  lingerTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->stream_->close();
  });
}

}  // namespace pyxa::node
