// The WebSocket frame decoder (FrameDecoder::feed, and whole frames through
// the tests' WholeFrameDecoder). The input is
// decoded in one piece and again cut at two points it chooses: both deliveries
// must give the same frames, the same events and the same failure, push() and
// feed() must agree, and every decoded frame must survive encode + decode.
#include "fuzz/fuzz_support.hpp"
#include "pyxa-node/net/ws_frame.hpp"
#include "tests/pyxa-node/support/ws_frames.hpp"

#include <string>
#include <vector>

namespace {

using pyxa::node::FrameDecoder;
using pyxa::node::FrameHeader;
using pyxa::node::FrameSink;
using pyxa::test::DecodeError;
using pyxa::test::Frame;
using pyxa::test::WholeFrameDecoder;

constexpr const char* NAME = "ws_frame";

// Collects feed()'s events as frames; payload pieces are joined.
class CollectingSink : public FrameSink {
 public:
  std::vector<Frame> frames;
  bool open = false;
  bool onFrameStart(const FrameHeader& header) override {
    PYXA_FUZZ_CHECK(NAME, !open);
    open = true;
    frames.push_back(Frame{header.fin, header.opcode, {}, header.masked});
    expected_ = header.length;
    return true;
  }
  bool onFramePayload(std::string_view piece) override {
    PYXA_FUZZ_CHECK(NAME, open && !piece.empty());
    frames.back().payload.append(piece);
    PYXA_FUZZ_CHECK(NAME, frames.back().payload.size() <= expected_);
    return true;
  }
  bool onFrameEnd() override {
    PYXA_FUZZ_CHECK(NAME, open && frames.back().payload.size() == expected_);
    open = false;
    return true;
  }

 private:
  std::uint64_t expected_ = 0;
};

struct PushResult {
  std::vector<Frame> frames;
  bool threw = false;
  bool idle = false;
};

PushResult pushPieces(std::uint64_t limit, const std::vector<std::string_view>& pieces) {
  WholeFrameDecoder decoder(limit);
  PushResult result;
  for (std::string_view piece : pieces) {
    try {
      for (Frame& f : decoder.push(piece)) result.frames.push_back(std::move(f));
    } catch (const DecodeError&) {
      result.threw = true;
      return result;
    }
  }
  result.idle = decoder.idle();
  return result;
}

struct FeedResult {
  std::vector<Frame> frames;
  bool tooLarge = false;
  bool idle = false;
};

FeedResult feedPieces(std::uint64_t limit, const std::vector<std::string_view>& pieces) {
  FrameDecoder decoder(limit);
  CollectingSink sink;
  FeedResult result;
  for (std::string_view piece : pieces) {
    std::string copy(piece);  // feed() unmasks in place
    auto status = decoder.feed(std::span<char>(copy.data(), copy.size()), sink);
    PYXA_FUZZ_CHECK(NAME, status != FrameDecoder::Status::stopped);
    if (status == FrameDecoder::Status::tooLarge) {
      result.tooLarge = true;
      break;
    }
  }
  // A frame still open at the end is not a whole frame.
  if (sink.open) sink.frames.pop_back();
  result.frames = std::move(sink.frames);
  result.idle = decoder.idle();
  return result;
}

bool sameFrames(const std::vector<Frame>& a, const std::vector<Frame>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].fin != b[i].fin || a[i].opcode != b[i].opcode || a[i].masked != b[i].masked ||
        a[i].payload != b[i].payload)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pyxa::fuzz::Input input(data, size);
  // A small limit half of the time, so "too large" is reachable with short inputs.
  const std::uint8_t limitChoice = input.byte();
  const std::uint64_t limit = limitChoice & 0x80 ? (limitChoice & 0x7F) : pyxa::node::WS_PROTOCOL_LIMIT_BYTES;
  const pyxa::fuzz::Delivery delivery = pyxa::fuzz::cutRest(input);
  const std::vector<std::string_view> whole{delivery.whole};
  const std::vector<std::string_view> split(delivery.pieces.begin(), delivery.pieces.end());

  const PushResult pushWhole = pushPieces(limit, whole);
  const PushResult pushSplit = pushPieces(limit, split);
  PYXA_FUZZ_CHECK(NAME, pushWhole.threw == pushSplit.threw);
  if (!pushWhole.threw) {
    PYXA_FUZZ_CHECK(NAME, sameFrames(pushWhole.frames, pushSplit.frames));
    PYXA_FUZZ_CHECK(NAME, pushWhole.idle == pushSplit.idle);
  }

  const FeedResult feedWhole = feedPieces(limit, whole);
  const FeedResult feedSplit = feedPieces(limit, split);
  PYXA_FUZZ_CHECK(NAME, feedWhole.tooLarge == feedSplit.tooLarge);
  PYXA_FUZZ_CHECK(NAME, feedWhole.tooLarge == pushWhole.threw);
  if (!feedWhole.tooLarge) {
    PYXA_FUZZ_CHECK(NAME, sameFrames(feedWhole.frames, feedSplit.frames));
    PYXA_FUZZ_CHECK(NAME, sameFrames(feedWhole.frames, pushWhole.frames));
    PYXA_FUZZ_CHECK(NAME, feedWhole.idle == pushWhole.idle && feedSplit.idle == pushWhole.idle);
  }

  // Re-encoding a decoded frame (with a fixed key when it was masked) and
  // decoding it again gives the same frame.
  const std::array<std::uint8_t, 4> key{0x12, 0x34, 0x56, 0x78};
  for (const Frame& frame : pushWhole.frames) {
    std::string encoded;
    pyxa::node::EncodeOptions options{frame.opcode, frame.fin, frame.masked};
    pyxa::node::encodeFrameTo(encoded, frame.payload, options, frame.masked ? &key : nullptr);
    WholeFrameDecoder again;
    auto frames = again.push(encoded);
    PYXA_FUZZ_CHECK(NAME, frames.size() == 1 && again.idle());
    PYXA_FUZZ_CHECK(NAME, sameFrames(frames, {frame}));
  }
  return 0;
}
