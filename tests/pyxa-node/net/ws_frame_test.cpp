/*
 * Checks the WebSocket frame encoder, and a whole-frame decoder from the test support, against
 * each other and against fixed byte strings. The encoding tests pin the header for each length
 * form and opcode. They also compare the copying encoder with the in-place encoder, and check that
 * masking follows the key. The decoding cases are fed whole, byte by byte and in random pieces. A
 * long run of randomly encoded frames must decode back unchanged under any split. The random
 * generators use fixed seeds, so a failing split can be replayed. The last test covers length
 * limits and a decoder that stays failed after an error.
 */
#include "pyxa-node/net/ws_frame.hpp"

#include "tests/pyxa-node/support/ws_frames.hpp"

#include <gtest/gtest.h>

#include <random>

namespace pyxa::node {
namespace {

using test::Frame;
using test::DecodeError;
using test::hex;
using test::toHex;
using test::WholeFrameDecoder;

// ---- encoding ---------------------------------------------------------------

TEST(WsEncode, LengthFormsAtTheirBoundaries) {
  // Each header is written as spaced hex. The first byte holds FIN (0x80) and the opcode, and the
  // second byte holds the length form. For 126 bytes that is 0x7e followed by 00 7e. For 65536 it
  // is 0x7f followed by eight length bytes ending 01 00 00.
  struct Case {
    const char* label;
    std::size_t size;
    EncodeOptions options;
    std::string header;
  } cases[] = {
      {"empty text", 0, {}, "81 00"},
      {"125: 7-bit length", 125, {}, "81 7d"},
      {"126: 16-bit length", 126, {}, "81 7e 00 7e"},
      {"65535: 16-bit length", 65535, {}, "81 7e ff ff"},
      {"65536: 64-bit length", 65536, {}, "81 7f 00 00 00 00 00 01 00 00"},
      {"binary without FIN", 3, {OPCODE::BINARY, false, false}, "02 03"},
      {"close", 2, {OPCODE::CLOSE, true, false}, "88 02"},
      {"continuation with FIN", 1, {OPCODE::CONTINUATION, true, false}, "80 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string payload(c.size, 'x');
    const std::string frame = encodeFrame(payload, c.options);
    const std::string header = hex(c.header);
    // The frame must be exactly the header plus the payload. The header is compared as hex text so
    // that a mismatch prints readably.
    ASSERT_EQ(frame.size(), header.size() + c.size);
    EXPECT_EQ(toHex(frame.substr(0, header.size())), toHex(header));
    EXPECT_EQ(frame.substr(header.size()), payload);
    // Made in place, behind more room than the header takes: the same bytes.
    std::string buffer = std::string(FRAME_HEADROOM + 3, '?') + payload;
    // The payload starts at FRAME_HEADROOM + 3, so the header is written just before it, somewhere
    // past index 0. The returned index marks where the frame starts, and the bytes from there must
    // equal the copying encoder's output.
    const std::size_t from = encodeFrameInPlace(buffer, FRAME_HEADROOM + 3, c.options);
    EXPECT_EQ(std::string_view(buffer).substr(from), frame);
  }
  // Here the payload starts at index 13 of a 23-byte buffer. The encoder must refuse that offset,
  // and it must also refuse an offset one past the end of the buffer.
  std::string cramped = "0123456789abc" + std::string(10, 'x');
  EXPECT_THROW(encodeFrameInPlace(cramped, 13, {}), std::invalid_argument);
  EXPECT_THROW(encodeFrameInPlace(cramped, cramped.size() + 1, {}), std::invalid_argument);
}

TEST(WsEncode, MaskingUsesTheKeyAndAFreshKeyPerFrame) {
  // The masked "Hello" example of the WebSocket standard.
  const std::array<std::uint8_t, 4> key{0x37, 0xfa, 0x21, 0x3d};
  std::string frame;
  // Passing the key makes the output exact. 0x85 is the mask bit plus length 5, and 'H' (0x48) xor
  // 0x37 gives the first masked byte, 0x7f.
  encodeFrameTo(frame, "Hello", EncodeOptions{OPCODE::TEXT, true, true}, &key);
  EXPECT_EQ(toHex(frame), "81 85 37 fa 21 3d 7f 9f 4d 51 58");

  // Long payloads: every byte i is combined with key byte i mod 4.
  std::string payload(70001, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  // Without a key argument the encoder picks a key itself, so two frames of the same payload must
  // carry different keys.
  const std::string a = encodeFrame(payload, {OPCODE::BINARY, true, true});
  const std::string b = encodeFrame(payload, {OPCODE::BINARY, true, true});
  // 70001 bytes need the 64-bit form. Two header bytes, eight length bytes and the four-byte key
  // at offsets 10 to 13 make 14 bytes before the payload.
  ASSERT_EQ(a.size(), 14 + payload.size());
  EXPECT_EQ(static_cast<unsigned char>(a[1]), 0x80 | 127);
  EXPECT_NE(a.substr(10, 4), b.substr(10, 4)) << "the masking key must change per frame";
  // Undoing the mask with the key read back from the frame must restore every payload byte.
  for (std::size_t i = 0; i < payload.size(); ++i)
    ASSERT_EQ(static_cast<char>(a[14 + i] ^ a[10 + i % 4]), payload[i]) << "byte " << i;
}

// ---- decoding ---------------------------------------------------------------

struct DecodeCase {
  // One input and the frames it must yield, in order.
  const char* label;
  std::string bytes;
  std::vector<Frame> frames;
};

std::vector<DecodeCase> decodeCases() {
  const std::string big256(256, 'b'), big64k(65536, 'c'), control200(200, 'p');
  // 0xf1 sets all three reserved bits, and the decoder skips over them. A 200-byte ping, a CLOSE
  // without FIN and opcode 0x3 are all returned as they are, not refused.
  std::vector<DecodeCase> cases = {
      {"unmasked text", hex("81 05") + "Hello", {{true, OPCODE::TEXT, "Hello", false}}},
      {"masked text", hex("81 85 37 fa 21 3d 7f 9f 4d 51 58"), {{true, OPCODE::TEXT, "Hello", true}}},
      {"fragments", hex("01 03") + "Hel" + hex("80 02") + "lo",
       {{false, OPCODE::TEXT, "Hel", false}, {true, OPCODE::CONTINUATION, "lo", false}}},
      {"empty ping and pong", hex("89 00 8a 00"), {{true, OPCODE::PING, "", false}, {true, OPCODE::PONG, "", false}}},
      {"16-bit length", hex("82 7e 01 00") + big256, {{true, OPCODE::BINARY, big256, false}}},
      {"64-bit length", hex("82 7f 00 00 00 00 00 01 00 00") + big64k, {{true, OPCODE::BINARY, big64k, false}}},
      {"reserved bits are ignored", hex("f1 02") + "rs", {{true, OPCODE::TEXT, "rs", false}}},
      {"control frame over 125 bytes", hex("89 7e 00 c8") + control200, {{true, OPCODE::PING, control200, false}}},
      {"control frame without FIN", hex("08 02 03 e8"), {{false, OPCODE::CLOSE, hex("03 e8"), false}}},
      {"unknown opcode", hex("83 01") + "x", {{true, 0x3, "x", false}}},
      {"three frames in one chunk", hex("81 01") + "a" + hex("81 01") + "b" + hex("81 01") + "c",
       {{true, OPCODE::TEXT, "a", false}, {true, OPCODE::TEXT, "b", false}, {true, OPCODE::TEXT, "c", false}}},
  };
  // Every length form and mask state back to back in one buffer.
  DecodeCase all{"all of the above in one buffer", "", {}};
  // The combined case shows that the decoder resumes at the right offset after every length form
  // and mask state.
  for (const auto& c : cases) {
    all.bytes += c.bytes;
    all.frames.insert(all.frames.end(), c.frames.begin(), c.frames.end());
  }
  cases.push_back(std::move(all));
  return cases;
}

// Payloads are compared with EXPECT_TRUE rather than EXPECT_EQ, so a mismatch of a 64 KiB payload
// prints only its size.
void expectFrames(const std::vector<Frame>& got, const std::vector<Frame>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(got[i].fin, want[i].fin);
    EXPECT_EQ(got[i].opcode, want[i].opcode);
    EXPECT_EQ(got[i].masked, want[i].masked);
    EXPECT_TRUE(got[i].payload == want[i].payload) << "payload differs, size " << got[i].payload.size();
  }
}

TEST(WsDecode, FramesWholeByteByByteAndInRandomPieces) {
  // The fixed seed gives the same random piece sizes on every run.
  std::mt19937 rng(7);
  for (const auto& c : decodeCases()) {
    SCOPED_TRACE(c.label);
    {
      WholeFrameDecoder decoder;
      expectFrames(decoder.push(c.bytes), c.frames);
      // After a whole input has been pushed, nothing may remain buffered.
      EXPECT_TRUE(decoder.idle());
    }
    {
      WholeFrameDecoder decoder;
      std::vector<Frame> got;
      for (std::size_t i = 0; i < c.bytes.size(); ++i) {
        auto frames = decoder.push(c.bytes.substr(i, 1));
        // A frame completes only with its last byte.
        for (auto& f : frames) got.push_back(std::move(f));
      }
      expectFrames(got, c.frames);
    }
    {
      WholeFrameDecoder decoder;
      std::vector<Frame> got;
      for (std::size_t i = 0; i < c.bytes.size();) {
        // The last piece may reach past the end; substr clamps it to what is left.
        std::size_t n = std::uniform_int_distribution<std::size_t>(1, 20)(rng);
        for (auto& f : decoder.push(c.bytes.substr(i, n))) got.push_back(std::move(f));
        i += n;
      }
      expectFrames(got, c.frames);
    }
  }
}

TEST(WsDecode, RandomFramesSurviveAnySplit) {
  // Lengths around every boundary of the three length forms, masked or not,
  // decoded from pieces from one byte to larger than most frames.
  const std::size_t lengths[] = {0, 1, 3, 124, 125, 126, 127, 128, 4095, 65535, 65536, 65537, 200000};
  const std::size_t pieceLimits[] = {1, 7, 300, 20000, 1 << 20};
  std::mt19937 rng(11);
  std::vector<Frame> want;
  std::string bytes;
  // Opcodes take all 16 values, so control and unknown opcodes get long payloads as well.
  // encodeFrameTo appends, so all 120 frames lie back to back in one buffer.
  for (int i = 0; i < 120; ++i) {
    Frame f;
    f.fin = rng() % 2;
    f.opcode = static_cast<std::uint8_t>(rng() % 16);
    f.masked = rng() % 2;
    f.payload.resize(lengths[rng() % std::size(lengths)]);
    for (auto& c : f.payload) c = static_cast<char>(rng());
    encodeFrameTo(bytes, f.payload, {f.opcode, f.fin, f.masked});
    want.push_back(std::move(f));
  }
  for (std::size_t limit : pieceLimits) {
    SCOPED_TRACE("pieces up to " + std::to_string(limit) + " bytes");
    WholeFrameDecoder decoder;
    std::vector<Frame> got;
    for (std::size_t i = 0; i < bytes.size();) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, limit)(rng);
      for (auto& f : decoder.push(std::string_view(bytes).substr(i, n))) got.push_back(std::move(f));
      i += n;
    }
    expectFrames(got, want);
    // Each split must end exactly on a frame boundary, with nothing left over.
    EXPECT_TRUE(decoder.idle());
  }
}

TEST(WsDecode, NothingIsTakenUntilTheWholeFrameArrived) {
  WholeFrameDecoder decoder;
  // Four header bytes plus 200 payload bytes make 204. The first push stops one byte short of the
  // end.
  const std::string frame = hex("81 7e 00 c8") + std::string(200, 'z');
  EXPECT_TRUE(decoder.push(frame.substr(0, 203)).empty());
  EXPECT_FALSE(decoder.idle());
  auto frames = decoder.push(frame.substr(203));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, std::string(200, 'z'));
}

TEST(WsDecode, LengthsAboveTheLimitFail) {
  // 0x03e8 is 1000 and 0x03e9 is 1001. 0x80000000 is 2^31 and 0x40000000 is 2^30, so the last
  // three cases require the default limit to be at least 1 GiB and below 2 GiB.
  struct Case {
    const char* label;
    std::uint64_t limit;
    std::string bytes;
    bool fails;
  } cases[] = {
      {"exactly the limit", 1000, hex("82 7e 03 e8"), false},
      {"one byte over", 1000, hex("82 7e 03 e9"), true},
      {"2 GiB against the default limit", WS_PROTOCOL_LIMIT_BYTES, hex("82 7f 00 00 00 00 80 00 00 00"), true},
      {"top bit of the 64-bit length", WS_PROTOCOL_LIMIT_BYTES, hex("82 7f 80 00 00 00 00 00 00 01"), true},
      {"1 GiB is still allowed", WS_PROTOCOL_LIMIT_BYTES, hex("82 7f 00 00 00 00 40 00 00 00"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case builds a fresh decoder with its own limit, because a decoder that has failed
    // refuses all later input.
    WholeFrameDecoder decoder(c.limit);
    if (c.fails) {
      EXPECT_THROW(decoder.push(c.bytes), DecodeError);
      EXPECT_THROW(decoder.push("x"), DecodeError) << "a failed decoder stays failed";
    } else {
      EXPECT_TRUE(decoder.push(c.bytes).empty());  // waits for the payload
    }
  }
}

}  // namespace
}  // namespace pyxa::node
