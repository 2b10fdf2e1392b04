// Whole frames out of the streaming decoder, for tests and fuzz targets that
// compare what was decoded with what was meant. The product hands payload
// pieces on as they arrive (FrameSink) and never collects a frame like this.
#pragma once

#include "pyxa-node/net/ws_frame.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pyxa::test {

// A whole decoded frame; `payload` is already unmasked.
struct Frame {
  bool fin = true;
  std::uint8_t opcode = node::OPCODE::TEXT;
  std::string payload;
  bool masked = false;
};

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// node::FrameDecoder with a sink that collects every frame a chunk completes.
class WholeFrameDecoder {
 public:
  explicit WholeFrameDecoder(std::uint64_t limitBytes = node::WS_PROTOCOL_LIMIT_BYTES)
      : decoder_(limitBytes), limit_(limitBytes) {}

  // Every frame that `chunk` completes, whole, in order of arrival. Throws
  // DecodeError when a frame announces more than the limit; the decoder then
  // stays failed.
  std::vector<Frame> push(std::string_view chunk) {
    Collector collector(partial_);
    scratch_.assign(chunk);
    if (decoder_.feed(std::span<char>(scratch_.data(), scratch_.size()), collector) == node::FrameDecoder::Status::tooLarge)
      throw DecodeError("frame larger than " + std::to_string(limit_) + " bytes");
    return std::move(collector.frames);
  }

  bool idle() const { return decoder_.idle(); }

 private:
  struct Collector final : node::FrameSink {
    Frame& partial;
    std::vector<Frame> frames;
    explicit Collector(Frame& p) : partial(p) {}
    bool onFrameStart(const node::FrameHeader& h) override {
      partial.fin = h.fin;
      partial.opcode = h.opcode;
      partial.masked = h.masked;
      partial.payload.clear();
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
  };

  node::FrameDecoder decoder_;
  std::uint64_t limit_;
  Frame partial_;        // the frame being collected across chunks
  std::string scratch_;  // a mutable copy of the chunk: the decoder unmasks in place
};

// "81 05 48" -> the bytes 0x81 0x05 0x48.
inline std::string hex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// The bytes as "81 05 48": the reverse of hex().
inline std::string toHex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    static const char* digits = "0123456789abcdef";
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace pyxa::test
