// WebSocket frames as the subset both outbound channels speak them: encoding
// (masked or not, in place when the caller left room for the header) and an
// incremental decoder that hands payload bytes on as they arrive.
//
// What the subset accepts on purpose: reserved bits, control frames longer
// than 125 bytes or without FIN and unknown opcodes all pass the decoder; the
// connection (ws_connection.hpp) decides what they mean. A frame announcing
// more than the decoder's limit is refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pyxa::node {

// Opcodes (the low four bits of a frame's first byte).
namespace OPCODE {
inline constexpr std::uint8_t CONTINUATION = 0x0;
inline constexpr std::uint8_t TEXT = 0x1;
inline constexpr std::uint8_t BINARY = 0x2;
inline constexpr std::uint8_t CLOSE = 0x8;
inline constexpr std::uint8_t PING = 0x9;
inline constexpr std::uint8_t PONG = 0xA;
}  // namespace OPCODE

// Largest frame, and largest fragmented message, that the decoder accepts
// (1 GiB). Anything announcing more is a protocol error; a connection's
// smaller delivery bound (maxMessageBytes) skips messages without closing.
inline constexpr std::uint64_t WS_PROTOCOL_LIMIT_BYTES = 1ull << 30;

struct EncodeOptions {
  std::uint8_t opcode = OPCODE::TEXT;
  bool fin = true;
  bool mask = false;  // a fresh random 4-byte key per frame
};

// The bytes of one frame. Throws std::length_error for 4 GiB or more.
std::string encodeFrame(std::string_view payload, const EncodeOptions& options = {});
// Appends one frame to `out`; `maskKey` (when given) replaces the random key,
// for tests and benchmarks that need fixed bytes.
void encodeFrameTo(std::string& out, std::string_view payload, const EncodeOptions& options,
                   const std::array<std::uint8_t, 4>* maskKey = nullptr);

// The largest frame header: the room encodeFrameInPlace needs before a payload.
inline constexpr std::size_t FRAME_HEADROOM = 14;
// Makes `buffer`'s bytes from `payloadStart` on one frame without copying
// them: the header goes into the room just before, the payload is masked in
// place. Returns where the frame begins. Throws std::invalid_argument when
// payloadStart leaves less than FRAME_HEADROOM, std::length_error for 4 GiB.
std::size_t encodeFrameInPlace(std::string& buffer, std::size_t payloadStart, const EncodeOptions& options);

// Appends the header of a frame of `length` payload bytes to `out`, for a
// payload that is made and written after it a piece at a time; gives the
// masking key (when options.mask) that each piece takes with applyMask at its
// offset in the payload.
std::array<std::uint8_t, 4> appendFrameHeader(std::string& out, std::uint64_t length, const EncodeOptions& options);

// XORs `bytes` with `key`, starting at key position `offset` (byte i with key
// byte (offset + i) mod 4).
void applyMask(std::span<char> bytes, const std::array<std::uint8_t, 4>& key, std::uint64_t offset = 0);

// A frame's header, as the decoder has read it.
struct FrameHeader {
  bool fin = false;
  std::uint8_t reserved = 0;  // the three RSV bits, ignored by the subset
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t length = 0;
  std::array<std::uint8_t, 4> maskKey{};  // meaningful only when masked
};

// Receives a frame's parts from FrameDecoder::feed, in order. A member
// returning false stops decoding at once (the rest of the chunk is dropped).
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual bool onFrameStart(const FrameHeader& header) = 0;
  // The next piece of the payload, unmasked; pieces of one frame add up to header.length.
  virtual bool onFramePayload(std::string_view piece) = 0;
  virtual bool onFrameEnd() = 0;
  // A frame whose header and whole payload (unmasked) came in one chunk; by
  // default the three calls above. Sinks override it to save per-frame work.
  virtual bool onWholeFrame(const FrameHeader& header, std::string_view payload) {
    return onFrameStart(header) && (payload.empty() || onFramePayload(payload)) && onFrameEnd();
  }
};

// Incremental decoder: keeps at most one partial header (14 bytes) between
// chunks and hands payload bytes on as they arrive, so decoding is linear in
// the input however it is split.
class FrameDecoder {
 public:
  enum class Status { ok, stopped, tooLarge };

  explicit FrameDecoder(std::uint64_t limitBytes = WS_PROTOCOL_LIMIT_BYTES) : limit_(limitBytes) {}

  // Decodes `chunk`, unmasking payload bytes in place within it. tooLarge
  // when a frame announces more than the limit (the decoder is then unusable);
  // stopped when the sink asked to stop.
  Status feed(std::span<char> chunk, FrameSink& sink);

  // True between frames (no partial header or payload held).
  bool idle() const { return state_ == State::header && headerLen_ == 0; }

 private:
  enum class State { header, payload, failed };
  std::uint64_t limit_;
  State state_ = State::header;
  std::array<unsigned char, 14> header_{};
  std::size_t headerLen_ = 0;
  FrameHeader current_;
  std::uint64_t remaining_ = 0;  // payload bytes still to come for current_
  std::uint64_t maskOffset_ = 0;
};

}  // namespace pyxa::node
