// The WebSocket codec against memcpy of the same bytes, measured in one run:
//   decode: a 64 MiB masked message arriving in 16 KiB chunks, and 100,000
//           small text frames in one buffer (each assembled into a message);
//   encode: a 64 MiB payload with masking.
// Each figure is the best of several rounds. Usage: ws_codec_bench [rounds]
#include "pyxa-node/net/ws_frame.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using pyxa::node::EncodeOptions;
using pyxa::node::FrameDecoder;
using pyxa::node::FrameHeader;
using pyxa::node::FrameSink;
namespace OPCODE = pyxa::node::OPCODE;

constexpr std::size_t BIG = 64u << 20;
constexpr std::size_t CHUNK = 16u << 10;
constexpr int SMALL_FRAMES = 100000;

double timeMs(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Pair {
  double codecMs = 1e300, memcpyMs = 1e300;
};

// Best wall times of `rounds` runs of the codec and of memcpy, taken in turns
// so that a busy machine slows both alike; `prepare` runs untimed before each
// of them, so both start from the same state of the caches.
Pair bestOf(int rounds, const std::function<void()>& prepare, const std::function<void()>& codec,
            const std::function<void()>& copy) {
  Pair best;
  for (int i = 0; i < rounds; ++i) {
    prepare();
    best.codecMs = std::min(best.codecMs, timeMs(codec));
    prepare();
    best.memcpyMs = std::min(best.memcpyMs, timeMs(copy));
  }
  return best;
}

// Assembles messages the way the connection does: payload pieces appended to
// the message being built, handed on at the frame's end.
struct Assembler final : FrameSink {
  std::string message;
  std::size_t messages = 0;
  std::size_t bytes = 0;
  bool onFrameStart(const FrameHeader& h) override {
    message.clear();
    if (message.capacity() < h.length) message.reserve(h.length);
    return true;
  }
  bool onFramePayload(std::string_view piece) override {
    message.append(piece);
    return true;
  }
  bool onFrameEnd() override {
    ++messages;
    bytes += message.size();
    return true;
  }
  bool onWholeFrame(const FrameHeader&, std::string_view payload) override {
    message.clear();
    message.append(payload);
    ++messages;
    bytes += message.size();
    return true;
  }
};

volatile std::size_t sink;  // keeps results alive

void report(const char* what, Pair p, double aim) {
  const double codecMs = p.codecMs, memcpyMs = p.memcpyMs;
  const double ratio = codecMs / memcpyMs;
  std::printf("%-52s codec %8.2f ms  memcpy %8.2f ms  ratio %5.2f  (aim <= %.0f: %s)\n", what, codecMs, memcpyMs,
              ratio, aim, ratio <= aim ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::mt19937 rng(42);

  // ---- one 64 MiB masked message in 16 KiB chunks ----
  std::string payload(BIG, '\0');
  for (auto& c : payload) c = static_cast<char>('a' + rng() % 26);
  const std::array<std::uint8_t, 4> key{0x12, 0x34, 0x56, 0x78};
  std::string frame;
  pyxa::node::encodeFrameTo(frame, payload, EncodeOptions{OPCODE::TEXT, true, true}, &key);
  std::string input;  // decoding unmasks in place, so each round gets a fresh copy
  std::string copy(frame.size(), '\0');
  Assembler big;
  const Pair decodeBig = bestOf(
      rounds, [&] { input = frame; },
      [&] {
        FrameDecoder decoder;
        for (std::size_t i = 0; i < input.size(); i += CHUNK)
          decoder.feed(std::span<char>(input.data() + i, std::min(CHUNK, input.size() - i)), big);
      },
      [&] {
        for (std::size_t i = 0; i < input.size(); i += CHUNK)
          std::memcpy(copy.data() + i, input.data() + i, std::min(CHUNK, input.size() - i));
        sink = static_cast<unsigned char>(copy[copy.size() / 2]);
      });
  if (big.message != payload) {
    std::fprintf(stderr, "decoded message differs\n");
    return 1;
  }

  // ---- 100,000 small text frames in one buffer ----
  std::string frames;
  for (int i = 0; i < SMALL_FRAMES; ++i) {
    std::string text(20 + rng() % 180, static_cast<char>('a' + i % 26));
    pyxa::node::encodeFrameTo(frames, text, EncodeOptions{});
  }
  std::string smallInput;
  std::string smallCopy(frames.size(), '\0');
  Assembler small;
  const Pair decodeSmall = bestOf(
      rounds, [&] { smallInput = frames; },
      [&] {
        FrameDecoder decoder;
        small.messages = 0;
        decoder.feed(std::span<char>(smallInput.data(), smallInput.size()), small);
      },
      [&] {
        std::memcpy(smallCopy.data(), smallInput.data(), smallInput.size());
        sink = static_cast<unsigned char>(smallCopy[smallCopy.size() / 2]);
      });
  if (small.messages != SMALL_FRAMES) {
    std::fprintf(stderr, "decoded %zu small frames\n", small.messages);
    return 1;
  }

  // ---- encoding 64 MiB with masking ----
  std::string encoded;
  encoded.reserve(BIG + 14);
  std::string plain(BIG, '\0');
  const Pair encodeBig = bestOf(
      rounds, [&] { encoded.clear(); },
      [&] {
        pyxa::node::encodeFrameTo(encoded, payload, EncodeOptions{OPCODE::TEXT, true, true});
        sink = encoded.size();
      },
      [&] {
        std::memcpy(plain.data(), payload.data(), BIG);
        sink = static_cast<unsigned char>(plain[BIG / 2]);
      });

  std::printf("WebSocket codec against memcpy of the same bytes (best of %d rounds)\n", rounds);
  report("decode 64 MiB masked message, 16 KiB chunks", decodeBig, 3);
  report("decode 100,000 small text frames in one buffer", decodeSmall, 3);
  report("encode 64 MiB with masking", encodeBig, 2);
  std::printf("small frames: %.1f ns per frame, %zu bytes in all\n", decodeSmall.codecMs * 1e6 / SMALL_FRAMES,
              frames.size());
  return 0;
}
