/*
 * Tests the WebSocket layer from the handshake text and frame encoding and decoding, through a
 * connection on a local socket pair, to the client and server handshakes and talks with an
 * independent Python peer. The raw-socket tests write hand-built frames from end b of a socket
 * pair. runPeer turns the io_context and decodes whatever the connection wrote into peerFrames.
 * Recorder turns each connection callback into a short event string, so one comparison checks the
 * order of messages, pongs, errors and the single close. The Python tests start a scripted peer,
 * drive our end, and then read the peer's JSON results.
 */
#include "pyxa-node/ws_protocol.hpp"

#include "common/encoding.hpp"
#include "pyxa-node/outbound_connect.hpp"
#include "tests/pyxa-node/support/net_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <random>

namespace pyxa::node {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using test::PythonWsPeer;
using namespace std::chrono_literals;
using Role = WebSocketConnection::Role;

// "81 05 48" -> the bytes 0x81 0x05 0x48.
std::string hex(std::string_view text) {
  // Reads pairs of hex digits and skips spaces, so "81 7d" gives the two bytes 0x81 and 0x7d.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    // stoi parses the two characters in base 16, so "7d" gives 125, which is then stored as one
    // char.
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Aims the outbound connector at loopback on `port` and leaves every other option at its default.
OutboundOptions direct(int port) {
  OutboundOptions options;
  options.host = "127.0.0.1";
  options.port = static_cast<std::uint16_t>(port);
  return options;
}

// Writes each byte as two lowercase hex digits, high nibble first, with spaces between bytes.
std::string toHex(std::string_view bytes) {
  std::string out;
  // Iterating as unsigned char keeps c from 0 to 255, so 0xff shifts to index 15 and never to a
  // negative index.
  for (unsigned char c : bytes) {
    static const char* digits = "0123456789abcdef";
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// ---- handshake text --------------------------------------------------------

TEST(WsHandshakeText, RequestHasTheLinesInOrderAndEndsWithABlankLine) {
  // The key is copied into Sec-WebSocket-Key as given, and the request always ends with an empty
  // CRLF line.
  EXPECT_EQ(buildHandshakeRequest("central.example:4000", "/wss/control", "dGhlIHNhbXBsZSBub25jZQ=="),
            "GET /wss/control HTTP/1.1\r\n"
            "Host: central.example:4000\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "\r\n");
  // Extra headers follow the six fixed lines, in the order they are passed.
  EXPECT_EQ(buildHandshakeRequest("h:1", "/p", "k", {{"X-One", "1"}, {"X-Two", "two"}}),
            "GET /p HTTP/1.1\r\nHost: h:1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\nX-One: 1\r\nX-Two: two\r\n\r\n");
}

TEST(WsHandshakeText, AcceptKeyAndResponse) {
  // The worked example of the WebSocket standard.
  EXPECT_EQ(computeAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The accept key is copied into Sec-WebSocket-Accept, and the response ends with a blank line.
  EXPECT_EQ(buildHandshakeResponse("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

// 16 random bytes take 24 base64 characters: 6 groups of 4, the last of them padded with "==". Two
// calls that return the same key would fail the test.
TEST(WsHandshakeText, ClientKeysAreFreshSixteenByteValues) {
  const std::string a = generateClientKey(), b = generateClientKey();
  EXPECT_EQ(a.size(), 24u);
  ASSERT_TRUE(encoding::base64Decode(a));
  EXPECT_EQ(encoding::base64Decode(a)->size(), 16u);
  EXPECT_NE(a, b);
}

// `good` has mixed-case header names and values, a token list in Connection, spaces around the
// key, and no final CRLF. This shows that names are matched without regard to case and values are
// trimmed.
TEST(WsHandshakeText, ParsesUpgradeRequests) {
  const std::string good =
      "GET /wss/data?x=1 HTTP/1.1\r\nHost: a:1\r\nupgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Key:   abc==  \r\nSec-WebSocket-Version: 13";
  // `parses` is about syntax only and `upgrade` about the upgrade rules. "POST" + good.substr(3)
  // swaps the method, and dropping the last two characters "13" for "8" changes only the version.
  struct Case {
    const char* label;
    std::string head;
    bool parses;
    bool upgrade;
  } cases[] = {
      {"valid upgrade", good, true, true},
      {"POST is no upgrade", "POST" + good.substr(3), true, false},
      {"version 8", good.substr(0, good.size() - 2) + "8", true, false},
      {"no key", "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13", true,
       false},
      {"request line with two parts", "GET /\r\nHost: a", false, false},
      {"header without colon", "GET / HTTP/1.1\r\nHost a", false, false},
      {"space in header name", "GET / HTTP/1.1\r\nBad Name: a", false, false},
      {"not HTTP", "GET / FTP/1.0", false, false},
  };
  // Only a head that parses is checked for isWebSocketUpgrade. A parse result that differs from
  // the case stops that case through ASSERT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto request = parseHandshakeRequest(c.head);
    ASSERT_EQ(request.has_value(), c.parses);
    if (!request) continue;
    EXPECT_EQ(request->isWebSocketUpgrade(), c.upgrade);
  }
  // The query string stays in the target, and the header lookup finds "Sec-WebSocket-Key" through
  // a lowercase name with its spaces trimmed.
  auto request = parseHandshakeRequest(good);
  EXPECT_EQ(request->target, "/wss/data?x=1");
  EXPECT_EQ(request->header("sec-websocket-key"), "abc==");
}

// ---- encoding ---------------------------------------------------------------

TEST(WsEncode, LengthFormsAtTheirBoundaries) {
  // 0x81 is FIN plus the text opcode. Lengths up to 125 fit in the second byte. 126 to 65535 use
  // 0x7e and two big-endian bytes, so 65535 gives "7e ff ff". 65536 needs 0x7f and eight bytes.
  // EncodeOptions are given as {opcode, fin, masked}.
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
    // An unmasked frame is its header followed by the payload unchanged, so the sizes add up
    // exactly.
    ASSERT_EQ(frame.size(), header.size() + c.size);
    EXPECT_EQ(toHex(frame.substr(0, header.size())), toHex(header));
    EXPECT_EQ(frame.substr(header.size()), payload);
    // Made in place, behind more room than the header takes: the same bytes.
    std::string buffer = std::string(FRAME_HEADROOM + 3, '?') + payload;
    // The header is written just in front of the payload's offset, and the return value is where
    // the frame starts. Any spare room before that point is left out of the frame.
    const std::size_t from = encodeFrameInPlace(buffer, FRAME_HEADROOM + 3, c.options);
    EXPECT_EQ(std::string_view(buffer).substr(from), frame);
  }
  // A 10-byte payload needs only a 2-byte header. Even so, 13 bytes of room is expected to be
  // refused, and so is an offset past the end of the buffer.
  std::string cramped = "0123456789abc" + std::string(10, 'x');
  EXPECT_THROW(encodeFrameInPlace(cramped, 13, {}), std::invalid_argument);
  EXPECT_THROW(encodeFrameInPlace(cramped, cramped.size() + 1, {}), std::invalid_argument);
}

TEST(WsEncode, MaskingUsesTheKeyAndAFreshKeyPerFrame) {
  // The masked "Hello" example of the WebSocket standard.
  const std::array<std::uint8_t, 4> key{0x37, 0xfa, 0x21, 0x3d};
  std::string frame;
  // 0x85 is the mask bit plus length 5, followed by the four key bytes and the payload XORed with
  // them.
  encodeFrameTo(frame, "Hello", EncodeOptions{OPCODE::TEXT, true, true}, &key);
  EXPECT_EQ(toHex(frame), "81 85 37 fa 21 3d 7f 9f 4d 51 58");

  // Long payloads: every byte i is combined with key byte i mod 4.
  std::string payload(70001, '\0');
  // i * 7 truncated to a char varies every byte, so a wrong key index would show at some position.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  const std::string a = encodeFrame(payload, {OPCODE::BINARY, true, true});
  const std::string b = encodeFrame(payload, {OPCODE::BINARY, true, true});
  // 70001 bytes take the 64-bit form: 2 header bytes, 8 length bytes and 4 key bytes, so the key
  // sits at offsets 10 to 13 and the payload starts at 14. a[1] is 0x80 | 127 = 0xff.
  ASSERT_EQ(a.size(), 14 + payload.size());
  EXPECT_EQ(static_cast<unsigned char>(a[1]), 0x80 | 127);
  EXPECT_NE(a.substr(10, 4), b.substr(10, 4)) << "the masking key must change per frame";
  // XORing each masked byte with key byte i % 4 again must give back the original byte.
  for (std::size_t i = 0; i < payload.size(); ++i)
    ASSERT_EQ(static_cast<char>(a[14 + i] ^ a[10 + i % 4]), payload[i]) << "byte " << i;
}

// ---- decoding ---------------------------------------------------------------

struct DecodeCase {
  // Raw bytes and the frames the decoder must give back for them, in order.
  const char* label;
  std::string bytes;
  std::vector<Frame> frames;
};

// Builds the decode cases. Some bytes here are kept by the decoder, such as set reserved bits
// (0xf1 is FIN, the three reserved bits and text), control frames over 125 bytes or without FIN,
// and opcode 3. Judging those is left to the connection.
std::vector<DecodeCase> decodeCases() {
  const std::string big256(256, 'b'), big64k(65536, 'c'), control200(200, 'p');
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
  // The last case joins every earlier case's bytes and expected frames, so frames of every length
  // form and mask state must decode back to back.
  for (const auto& c : cases) {
    all.bytes += c.bytes;
    all.frames.insert(all.frames.end(), c.frames.begin(), c.frames.end());
  }
  cases.push_back(std::move(all));
  return cases;
}

// ASSERT on the count first means the loop can index both vectors. Payloads are compared with
// EXPECT_TRUE, so a failure prints only the size and not a 64 KiB string.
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

// Each case is decoded three ways: in one push, one byte per push, and in seeded random pieces of
// 1 to 20 bytes. Every split must give the same frames.
TEST(WsDecode, FramesWholeByteByByteAndInRandomPieces) {
  std::mt19937 rng(7);
  for (const auto& c : decodeCases()) {
    SCOPED_TRACE(c.label);
    {
      FrameDecoder decoder;
      expectFrames(decoder.push(c.bytes), c.frames);
      // After a push that ends on a frame boundary, no partial frame is held.
      EXPECT_TRUE(decoder.idle());
    }
    {
      FrameDecoder decoder;
      std::vector<Frame> got;
      for (std::size_t i = 0; i < c.bytes.size(); ++i) {
        auto frames = decoder.push(c.bytes.substr(i, 1));
        // A frame completes only with its last byte.
        for (auto& f : frames) got.push_back(std::move(f));
      }
      expectFrames(got, c.frames);
    }
    {
      FrameDecoder decoder;
      std::vector<Frame> got;
      for (std::size_t i = 0; i < c.bytes.size();) {
        // The last piece may reach past the end. substr stops at the end of the string, and i then
        // passes size, which ends the loop.
        std::size_t n = std::uniform_int_distribution<std::size_t>(1, 20)(rng);
        for (auto& f : decoder.push(c.bytes.substr(i, n))) got.push_back(std::move(f));
        i += n;
      }
      expectFrames(got, c.frames);
    }
  }
}

// Encodes 120 random frames into one buffer. Each frame has an opcode from 0 to 15, a random FIN
// and mask, and random payload bytes. The buffer is then decoded once for each piece limit.
TEST(WsDecode, RandomFramesSurviveAnySplit) {
  // Lengths around every boundary of the three length forms, masked or not,
  // decoded from pieces from one byte to larger than most frames.
  const std::size_t lengths[] = {0, 1, 3, 124, 125, 126, 127, 128, 4095, 65535, 65536, 65537, 200000};
  const std::size_t pieceLimits[] = {1, 7, 300, 20000, 1 << 20};
  std::mt19937 rng(11);
  std::vector<Frame> want;
  std::string bytes;
  for (int i = 0; i < 120; ++i) {
    Frame f;
    f.fin = rng() % 2;
    f.opcode = static_cast<std::uint8_t>(rng() % 16);
    f.masked = rng() % 2;
    // Lengths sit at 125/126 and 65535/65536, the points where the 7-bit, 16-bit and 64-bit forms
    // switch, and at values around them.
    f.payload.resize(lengths[rng() % std::size(lengths)]);
    for (auto& c : f.payload) c = static_cast<char>(rng());
    encodeFrameTo(bytes, f.payload, {f.opcode, f.fin, f.masked});
    want.push_back(std::move(f));
  }
  for (std::size_t limit : pieceLimits) {
    SCOPED_TRACE("pieces up to " + std::to_string(limit) + " bytes");
    FrameDecoder decoder;
    std::vector<Frame> got;
    for (std::size_t i = 0; i < bytes.size();) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, limit)(rng);
      // A string_view substr avoids copying pieces of a buffer that can be megabytes long.
      for (auto& f : decoder.push(std::string_view(bytes).substr(i, n))) got.push_back(std::move(f));
      i += n;
    }
    expectFrames(got, want);
    EXPECT_TRUE(decoder.idle());
  }
}

TEST(WsDecode, NothingIsTakenUntilTheWholeFrameArrived) {
  FrameDecoder decoder;
  // 7e 00 c8 announces 200 bytes, so the frame is 4 + 200 = 204 bytes. The first 203 bytes must
  // give nothing and leave the decoder mid-frame.
  const std::string frame = hex("81 7e 00 c8") + std::string(200, 'z');
  EXPECT_TRUE(decoder.push(frame.substr(0, 203)).empty());
  EXPECT_FALSE(decoder.idle());
  auto frames = decoder.push(frame.substr(203));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, std::string(200, 'z'));
}

TEST(WsDecode, LengthsAboveTheLimitFail) {
  // The length is checked as soon as the header arrives. 03 e8 is 1000 and 03 e9 is 1001. The
  // default limit accepts 0x40000000 (1 GiB) and refuses 0x80000000 (2 GiB) and a length with the
  // top bit set.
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
    FrameDecoder decoder(c.limit);
    if (c.fails) {
      EXPECT_THROW(decoder.push(c.bytes), DecodeError);
      // After a refusal, even a one-byte push throws again, so a decoder that failed can't resume
      // mid-stream.
      EXPECT_THROW(decoder.push("x"), DecodeError) << "a failed decoder stays failed";
    } else {
      // A header within the limit yields no frame until its payload bytes arrive.
      EXPECT_TRUE(decoder.push(c.bytes).empty());  // waits for the payload
    }
  }
}

// ---- the connection against a raw peer socket ---------------------------------

// Records a connection's events in order, as short texts.
struct Recorder {
  // Events are "text:N", "binary:N", "close:code:reason", "error:msg" and "pong", where N is the
  // payload size. `messages` keeps the payloads themselves.
  std::vector<std::string> events;
  std::vector<std::string> messages;
  int closeCode = 0;
  std::string closeReason;
  bool closed = false;

  void attach(WebSocketConnection& conn) {
    // The handler order is message, close, error, pong, and the fifth is left empty. `this` is
    // captured, so the Recorder must outlive the connection's callbacks.
    conn.setHandlers(WebSocketConnection::Handlers{
        [this](std::string data, bool binary) {
          events.push_back(std::string(binary ? "binary:" : "text:") + std::to_string(data.size()));
          messages.push_back(std::move(data));
        },
        [this](int code, std::string reason) {
          events.push_back("close:" + std::to_string(code) + ":" + reason);
          closeCode = code;
          closeReason = reason;
          closed = true;
        },
        [this](std::string message) { events.push_back("error:" + message); },
        [this] { events.push_back("pong"); }, {}});
  }
};

// Each test gets its own socket pair. End a becomes the connection's stream, and end b is read and
// written directly as the peer.
class WsConnectionTest : public testing::Test {
 protected:
  asio::io_context io;
  test::SocketPair pair = test::makeSocketPair(io);  // a: the connection's, b: the raw peer's
  Recorder rec;
  std::shared_ptr<WebSocketConnection> conn;
  FrameDecoder peerDecoder;
  std::vector<Frame> peerFrames;
  bool peerEof = false;

  // The handlers are attached before start(), so no frame read at once is delivered to empty
  // handlers.
  void open(Role role = Role::client, WebSocketConnection::Options options = {}) {
    conn = WebSocketConnection::make(makeTcpStream(std::move(pair.a)), role, options);
    rec.attach(*conn);
    conn->start();
  }
  // A blocking write of the whole string on the raw end, done before the loop runs.
  void peerWrite(const std::string& bytes) { asio::write(pair.b, asio::buffer(bytes)); }
  // A frame as the server side would send it (unmasked).
  static std::string frame(std::string_view payload, std::uint8_t opcode = OPCODE::TEXT, bool fin = true,
                           bool mask = false) {
    return encodeFrame(payload, {opcode, fin, mask});
  }
  // Runs the loop and collects what the connection wrote until `done`.
  bool runPeer(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    if (pair.b.is_open()) pair.b.non_blocking(true);
    return test::runUntil(
        io,
        [&] {
          char buffer[65536];
          while (pair.b.is_open()) {
            error_code ec;
            std::size_t n = pair.b.read_some(asio::buffer(buffer), ec);
            if (ec == asio::error::eof) peerEof = true;
            if (ec) break;
            for (auto& f : peerDecoder.push(std::string_view(buffer, n))) peerFrames.push_back(std::move(f));
          }
          return done();
        },
        timeout);
  }
};

TEST_F(WsConnectionTest, DeliversTextAndBinaryAndAnswersPingsDuringFragments) {
  open();
  // The ping between text fragments is answered at once. The binary frame drops the unfinished
  // "Hello", and a pong between fragments is reported. "\xFF" in text becomes EF BF BD. The stray
  // continuation and opcode 3 give no event and keep the connection open.
  peerWrite(frame("Hel", OPCODE::TEXT, false) + frame("ping!", OPCODE::PING) + frame("lo", OPCODE::CONTINUATION, false) +
            frame(hex("00 ff"), OPCODE::BINARY) /* drops the unfinished "Hello" */ + frame("A", OPCODE::TEXT, false) +
            frame("B", OPCODE::CONTINUATION, false) + frame("", OPCODE::PONG) + frame("C", OPCODE::CONTINUATION) +
            frame("\xFFx") + frame("stray", OPCODE::CONTINUATION) + frame("z", 0x3) + frame("end"));
  // Waits for the four messages and for the one pong that the ping produced.
  ASSERT_TRUE(runPeer([&] { return rec.messages.size() == 4 && peerFrames.size() == 1; }));
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{"binary:2", "pong", "text:3", "text:4", "text:3"}));
  EXPECT_EQ(rec.messages[0], hex("00 ff"));
  EXPECT_EQ(rec.messages[1], "ABC");
  EXPECT_EQ(rec.messages[2], "\xEF\xBF\xBDx");
  EXPECT_EQ(rec.messages[3], "end");
  EXPECT_EQ(peerFrames[0].opcode, OPCODE::PONG);
  EXPECT_EQ(peerFrames[0].payload, "ping!");
  EXPECT_TRUE(peerFrames[0].masked) << "a client masks what it sends";
  EXPECT_FALSE(conn->isClosed());
}

// close() with no arguments reports 1000 at once, before the loop runs. The second close, the send
// and the ping after it have no effect, so the peer sees "before", then a close frame with 03 e8
// (1000), then the end of the stream.
TEST_F(WsConnectionTest, CloseWithoutArgumentsSendsAndReports1000Once) {
  open();
  conn->send("before");
  conn->close();
  conn->close(4000, "second");
  conn->send("after close");
  conn->ping();
  EXPECT_EQ(rec.events, (std::vector<std::string>{"close:1000:"}));
  ASSERT_TRUE(runPeer([&] { return peerEof; }));
  ASSERT_EQ(peerFrames.size(), 2u);
  EXPECT_EQ(peerFrames[0].payload, "before");
  EXPECT_EQ(peerFrames[1].opcode, OPCODE::CLOSE);
  EXPECT_EQ(toHex(peerFrames[1].payload), "03 e8");
  // Frames that arrive after the close are not handled.
  peerWrite(frame("late"));
  pair.b.close();
  runPeer([&] { return false; }, 200ms);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"close:1000:"}));
}

// 0x0fa1 is 4001. A payload too short to hold a code gives 1005. The reason is dropped unless
// keepPeerCloseReason is set, and a kept reason has invalid UTF-8 replaced. Each case uses its own
// io_context and socket pair, because a closed pair can't be reused.
TEST_F(WsConnectionTest, CloseFramesOfThePeer) {
  struct Case {
    const char* label;
    std::string payload;
    std::string event;
    bool keepReason = false;
  } cases[] = {
      {"code and reason", hex("0f a1") + "bye", "close:4001:"},
      {"one-byte payload", hex("03"), "close:1005:"},
      {"empty payload", "", "close:1005:"},
      {"reason kept on request", hex("03 e8") + "client stop", "close:1000:client stop", true},
      {"kept reason, invalid UTF-8", hex("03 e8") + "a\xff", "close:1000:a\xef\xbf\xbd", true},
      {"kept reason, none sent", hex("03 e8"), "close:1000:", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    asio::io_context io2;
    auto p = test::makeSocketPair(io2);
    Recorder r;
    WebSocketConnection::Options options;
    options.keepPeerCloseReason = c.keepReason;
    auto cn = WebSocketConnection::make(makeTcpStream(std::move(p.a)), Role::client, options);
    r.attach(*cn);
    cn->start();
    // The text frame after the close must not be delivered.
    asio::write(p.b, asio::buffer(frame(c.payload, OPCODE::CLOSE) + frame("dropped")));
    ASSERT_TRUE(test::runUntil(io2, [&] { return r.closed; }, 5s));
    EXPECT_EQ(r.events, (std::vector<std::string>{c.event}));
    // No close frame in answer; our side ends (the peer reads the end).
    char buffer[16];
    error_code ec;
    // Turning the loop for 100 ms lets our side finish its shutdown before the peer reads.
    test::runUntil(io2, [] { return false; }, 100ms);
    p.b.non_blocking(true);
    std::size_t n = p.b.read_some(asio::buffer(buffer), ec);
    EXPECT_EQ(ec, asio::error::eof) << n << " bytes came back";
  }
}

// When the stream ends without a close frame, "one" is still delivered and then the close reports
// 1006. The final send only checks that sending after close does not throw or add an event.
TEST_F(WsConnectionTest, SocketClosedByThePeerReports1006) {
  open();
  peerWrite(frame("one"));
  pair.b.close();
  ASSERT_TRUE(runPeer([&] { return rec.closed; }));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"text:3", "close:1006:socket closed"}));
  conn->send("dropped silently");
}

// A client must get unmasked frames. Its close frame carries 03 ea (1002) and the reason, and
// "never" is not delivered.
TEST_F(WsConnectionTest, MaskedFrameToAClientClosesWithMaskMismatch) {
  open();
  peerWrite(frame("masked", OPCODE::TEXT, true, true) + frame("never"));
  ASSERT_TRUE(runPeer([&] { return rec.closed && !peerFrames.empty(); }));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"close:1002:mask mismatch"}));
  EXPECT_EQ(peerFrames[0].payload, hex("03 ea") + "mask mismatch");
}

// The server role accepts the masked "hi" and sends its reply unmasked. The unmasked "plain" then
// closes with 1002, so peerFrames holds the reply and then the close frame.
TEST_F(WsConnectionTest, ServerRoleRequiresMaskedFramesAndSendsUnmasked) {
  open(Role::server);
  peerWrite(frame("hi", OPCODE::TEXT, true, true));
  ASSERT_TRUE(runPeer([&] { return !rec.messages.empty(); }));
  conn->send("reply");
  peerWrite(frame("plain"));
  ASSERT_TRUE(runPeer([&] { return rec.closed && peerFrames.size() == 2; }));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"text:2", "close:1002:mask mismatch"}));
  EXPECT_FALSE(peerFrames[0].masked);
  EXPECT_EQ(peerFrames[0].payload, "reply");
}

// With a bound of 1000, a 1001-byte message is skipped, whether it comes whole or as 600 + 401
// fragments. Exactly 1000 bytes and "after" are delivered, and the connection stays open. A
// 1024-byte read size spreads the skipped payloads over many reads.
TEST_F(WsConnectionTest, MessagesOverTheDeliveryBoundAreSkippedWithoutClosing) {
  WebSocketConnection::Options options;
  options.maxMessageBytes = 1000;
  options.readChunkBytes = 1024;  // the skipped payload spans many reads
  open(Role::client, options);
  peerWrite(frame(std::string(1001, 'a')) + frame(std::string(600, 'b'), OPCODE::TEXT, false) +
            frame(std::string(401, 'b'), OPCODE::CONTINUATION) + frame(std::string(1000, 'c')) + frame("after"));
  ASSERT_TRUE(runPeer([&] { return rec.messages.size() == 2; }));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"text:1000", "text:5"}));
  EXPECT_FALSE(conn->isClosed());
}

// Each 3000-byte fragment is under the 4096 limit, but together they make 6000. That gives an
// error event, then a 1002 close with "protocol error", both reported and sent to the peer.
TEST_F(WsConnectionTest, FragmentsAddingUpPastTheProtocolLimitClose) {
  WebSocketConnection::Options options;
  options.maxMessageBytes = 1000;
  options.protocolLimitBytes = 4096;
  open(Role::client, options);
  peerWrite(frame(std::string(3000, 'a'), OPCODE::TEXT, false) + frame(std::string(3000, 'a'), OPCODE::CONTINUATION));
  ASSERT_TRUE(runPeer([&] { return rec.closed && !peerFrames.empty(); }));
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_TRUE(rec.events[0].starts_with("error:")) << rec.events[0];
  EXPECT_EQ(rec.events[1], "close:1002:protocol error");
  EXPECT_EQ(peerFrames[0].payload, hex("03 ea") + "protocol error");
}

// Replaces the Recorder handlers. Closing inside the message handler stops delivery, so "two" from
// the same chunk is never reported, and the close is reported once with the given reason.
TEST_F(WsConnectionTest, AMessageHandlerThatClosesStopsTheRestOfTheChunk) {
  open();
  conn->setHandlers({[&](std::string data, bool) {
                       rec.events.push_back("text:" + data);
                       conn->close(1000, "client stop");
                     },
                     [&](int code, std::string reason) {
                       rec.events.push_back("close:" + std::to_string(code) + ":" + reason);
                     },
                     {}, {}, {}});
  peerWrite(frame("one") + frame("two"));
  ASSERT_TRUE(runPeer([&] { return peerFrames.size() == 1; }));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"text:one", "close:1000:client stop"}));
  EXPECT_EQ(peerFrames[0].payload, hex("03 e8") + "client stop");
}

// Each of 40 rounds mixes valid frames with random bytes and then hangs up, alternating the role.
// Frames are masked only in server rounds. Whatever is read, exactly one close must come, as the
// last event.
TEST(WsConnectionRobustness, RandomBytesEndInOneCloseAndNothingAfterIt) {
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    asio::io_context io;
    auto p = test::makeSocketPair(io);
    Recorder rec;
    WebSocketConnection::Options options;
    options.protocolLimitBytes = 1 << 20;  // random lengths mostly exceed it
    options.maxMessageBytes = 4096;
    auto conn = WebSocketConnection::make(makeTcpStream(std::move(p.a)),
                                          round % 2 ? Role::client : Role::server, options);
    rec.attach(*conn);
    conn->start();
    // Valid frames mixed with random bytes, then the peer hangs up.
    std::string bytes;
    for (int i = 0; i < 30; ++i) {
      if (rng() % 3) {
        // Payloads of 0 to 299 copies of one random byte, with any opcode and FIN set three times
        // in four.
        std::string payload(rng() % 300, static_cast<char>(rng()));
        encodeFrameTo(bytes, payload, {static_cast<std::uint8_t>(rng() % 16), rng() % 4 != 0, round % 2 == 0});
      } else {
        for (int k = rng() % 20; k > 0; --k) bytes += static_cast<char>(rng());
      }
    }
    asio::write(p.b, asio::buffer(bytes));
    p.b.close();
    ASSERT_TRUE(test::runUntil(io, [&] { return rec.closed; }, 5s));
    const auto closes = std::count_if(rec.events.begin(), rec.events.end(),
                                      [](const std::string& e) { return e.starts_with("close:"); });
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(rec.events.back().starts_with("close:")) << "an event came after the close";
    // Allows three bytes per byte of a 4096-byte message, since an invalid byte becomes the 3-byte
    // EF BF BD as shown above.
    for (const auto& m : rec.messages) EXPECT_LE(m.size(), 3u * 4096);
  }
}

// Queues 300 sends before the loop runs. Every 50th is 300000 bytes and the rest are i * 13 bytes.
// Every third goes through sendPrepared with zeroed headroom in front. All must arrive whole,
// masked and in order, and the buffered count must return to zero.
TEST_F(WsConnectionTest, QueuedSendsArriveWholeAndInOrder) {
  open();
  std::vector<std::string> sent;
  for (int i = 0; i < 300; ++i) {
    sent.push_back(std::string(i % 50 == 0 ? 300000 : i * 13, static_cast<char>('a' + i % 26)));
    // Every third one made in place behind its room, masked there.
    if (i % 3 == 0) conn->sendPrepared(std::string(FRAME_HEADROOM, '\0') + sent.back(), FRAME_HEADROOM);
    else conn->send(sent.back());
  }
  // Nothing has been written yet because the loop has not run, so bytes are still buffered.
  EXPECT_GT(conn->bufferedAmount(), 0u);
  ASSERT_TRUE(runPeer([&] { return peerFrames.size() == sent.size(); }, 10s));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(peerFrames[i].payload, sent[i]) << "message " << i;
    ASSERT_TRUE(peerFrames[i].masked);
  }
  EXPECT_EQ(conn->bufferedAmount(), 0u);
}

// ---- client half of the handshake against a scripted server ----------------------

struct HandshakeCase {
  // `reply` is written in these pieces. `closeAfter` makes the server hang up after the reply.
  // `messages` are the payloads of frames that followed the reply header, which the connection
  // must deliver afterwards.
  const char* label;
  std::vector<std::string> reply;  // written in these pieces
  bool closeAfter;
  ClientHandshakeResult::Outcome outcome;
  std::string firstLine;
  error_code error;
  std::vector<std::string> messages;  // delivered by the connection afterwards
};

TEST(WsClientHandshake, JudgesTheStatusLineOnly) {
  using O = ClientHandshakeResult::Outcome;
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  // Only the status line decides: HTTP/1.1 101 is accepted whatever headers follow, and HTTP/1.0
  // or other codes are rejected. Reaching EOF before the blank line fails with eof. More than
  // MAX_HANDSHAKE_BYTES without a blank line fails with message_size.
  const HandshakeCase cases[] = {
      {"frame in the same read as the blank line", {ok + encodeFrame("first") + encodeFrame("second")}, false,
       O::accepted, "HTTP/1.1 101 Switching Protocols", {}, {"first", "second"}},
      {"reply in small pieces", {"HTTP/1.1 10", "1 OK\r", "\n\r", "\n" + encodeFrame("x").substr(0, 2), "x"}, false,
       O::accepted, "HTTP/1.1 101 OK", {}, {"x"}},
      {"any headers after 101", {"HTTP/1.1 101 whatever\r\nSec-WebSocket-Accept: wrong\r\n\r\n"}, false, O::accepted,
       "HTTP/1.1 101 whatever", {}, {}},
      {"403", {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, false, O::rejected, "HTTP/1.1 403 Forbidden", {},
       {}},
      {"HTTP/1.0 101", {"HTTP/1.0 101 Switching Protocols\r\n\r\n"}, false, O::rejected,
       "HTTP/1.0 101 Switching Protocols", {}, {}},
      {"closed before the blank line", {"HTTP/1.1 101 Switching Protocols\r\n"}, true, O::failed, "",
       asio::error::eof, {}},
      {"reply without end", {std::string(MAX_HANDSHAKE_BYTES + 1, 'h')}, false, O::failed, "",
       asio::error::message_size, {}},
  };
  // In the pieces case, "\n" + the first two bytes of encodeFrame("x") sends the header 81 01 with
  // the end of the blank line, and the last piece "x" is that frame's payload.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    asio::io_context io;
    test::ScriptedServer server(io, test::Script{c.reply, "", c.closeAfter});
    auto stream = test::runAwaitable(io, [&]() -> asio::awaitable<ByteStreamPtr> {
      auto r = co_await connectOutbound(direct(server.port()));
      co_return std::move(r.stream);
    }());
    ASSERT_TRUE(stream);
    auto result = test::runAwaitable(io, performClientHandshake(*stream, "central.example:4000", "/wss/control"));
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.firstLine, c.firstLine);
    EXPECT_EQ(result.error, c.error) << result.error.message();
    // The request line and Host header are checked in every case, rejected ones included.
    EXPECT_TRUE(server.request().starts_with("GET /wss/control HTTP/1.1\r\nHost: central.example:4000\r\n"))
        << server.request();
    // Only an accepted stream is handed on. Frame bytes read with the header must reach the new
    // connection and not be lost. abort() ends it without a close handshake.
    if (result.outcome != O::accepted) continue;
    Recorder rec;
    auto conn = WebSocketConnection::make(std::move(stream), Role::client);
    rec.attach(*conn);
    conn->start();
    test::runUntil(io, [&] { return rec.messages.size() >= c.messages.size(); }, 2s);
    EXPECT_EQ(rec.messages, c.messages);
    conn->abort();
  }
}

// The server holds the socket silently for 5 s. The 300 ms handshake timeout must end it first
// with timed_out, and the under-3 s check shows it was not the server's hold ending.
TEST(WsClientHandshake, ASilentServerTimesOut) {
  asio::io_context io;
  test::TestServer server(io, [](tcp::socket s) -> asio::awaitable<void> {
    asio::steady_timer hold(s.get_executor(), 5s);
    co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())));
  auto stream = makeTcpStream(std::move(socket));
  const auto started = std::chrono::steady_clock::now();
  auto result = test::runAwaitable(io, performClientHandshake(*stream, "h:1", "/", 300ms));
  EXPECT_EQ(result.outcome, ClientHandshakeResult::Outcome::failed);
  EXPECT_EQ(result.error, asio::error::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// ---- against the independent Python implementation ----------------------------

// Our client connected to the Python server of `scenario`.
struct PythonServerSession {
  asio::io_context io;
  std::unique_ptr<PythonWsPeer> peer;
  std::shared_ptr<WebSocketConnection> conn;
  Recorder rec;

  explicit PythonServerSession(const std::string& scenario, WebSocketConnection::Options options = {}) {
    peer = PythonWsPeer::server(scenario);
    const std::string host = "127.0.0.1:" + std::to_string(peer->port());
    auto stream = test::runAwaitable(io, [&]() -> asio::awaitable<ByteStreamPtr> {
      auto r = co_await connectOutbound(direct(peer->port()));
      if (!r) throw std::runtime_error(r.error);
      auto h = co_await performClientHandshake(*r.stream, host, "/wss/control");
      if (h.outcome != ClientHandshakeResult::Outcome::accepted) throw std::runtime_error("handshake: " + h.firstLine);
      co_return std::move(r.stream);
    }());
    conn = WebSocketConnection::make(std::move(stream), WebSocketConnection::Role::client, options);
    rec.attach(*conn);
    conn->start();
  }
};

// The serialized "close" entry of the peer's results, or "none" when it recorded no close.
std::string closeOf(const std::vector<boost::json::object>& results) {
  auto* v = PythonWsPeer::find(results, "close");
  return v ? boost::json::serialize(*v) : "none";
}

// The message is echoed and then closed with 1000. The peer's first result records the path and
// Host it received, and it must also have seen our pong before the last fragment. The event length
// is the UTF-8 byte count of the Cyrillic text.
TEST(WsAgainstPython, ClientReassemblesFragmentsAndAnswersThePingBetweenThem) {
  PythonServerSession s("fragments");
  ASSERT_TRUE(test::runUntil(s.io, [&] { return !s.rec.messages.empty(); }));
  EXPECT_EQ(s.rec.messages[0], "Привет, мир!");
  s.conn->send(s.rec.messages[0]);
  s.conn->close(1000, "client stop");
  // Turns the loop so the echo and close frame go out before the peer's results are read.
  test::runUntil(s.io, [] { return false; }, 300ms);
  auto results = s.peer->results();
  EXPECT_EQ(boost::json::serialize(results.front()), R"({"path":"/wss/control","host":)" +
                                                         boost::json::serialize(boost::json::value(
                                                             "127.0.0.1:" + std::to_string(s.peer->port()))) +
                                                         "}");
  EXPECT_TRUE(PythonWsPeer::find(results, "pong")) << "the pong must come back before the last fragment";
  ASSERT_TRUE(PythonWsPeer::find(results, "message"));
  EXPECT_EQ(PythonWsPeer::find(results, "message")->as_string(), "Привет, мир!");
  EXPECT_EQ(closeOf(results), R"([1000,"client stop"])");
  EXPECT_EQ(s.rec.events, (std::vector<std::string>{"text:" + std::to_string(std::string("Привет, мир!").size()),
                                                    "close:1000:client stop"}));
}

// With the default options, the server's code 4001 is reported with an empty reason.
TEST(WsAgainstPython, ClientSeesTheServersCloseCodeWithoutItsReason) {
  PythonServerSession s("close_code");
  ASSERT_TRUE(test::runUntil(s.io, [&] { return s.rec.closed; }));
  EXPECT_EQ(s.rec.events, (std::vector<std::string>{"text:5", "close:4001:"}));
  s.peer->results();
}

// In each violation scenario we close with 1002, and the peer must record exactly that code and
// reason.
TEST(WsAgainstPython, ClientClosesOnViolations) {
  struct Case {
    const char* scenario;
    const char* event;
    const char* peerSees;
  } cases[] = {
      {"masked", "close:1002:mask mismatch", R"([1002,"mask mismatch"])"},
      {"oversize", "close:1002:protocol error", R"([1002,"protocol error"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    PythonServerSession s(c.scenario);
    ASSERT_TRUE(test::runUntil(s.io, [&] { return s.rec.closed; }));
    EXPECT_EQ(s.rec.events.back(), c.event);
    test::runUntil(s.io, [] { return false; }, 300ms);
    EXPECT_EQ(closeOf(s.peer->results()), c.peerSees);
  }
}

// The bound is 64 << 20 = 67108864 bytes. The events show only a message of exactly that size and
// then "after", and the connection can still send and close normally. The 120 s timeout allows for
// moving 64 MiB.
TEST(WsAgainstPython, ClientSkipsAMessageOverTheDataChannelBoundAndKeepsTheConnection) {
  WebSocketConnection::Options options;
  options.maxMessageBytes = 64ull << 20;
  PythonServerSession s("big", options);
  ASSERT_TRUE(test::runUntil(s.io, [&] { return s.rec.messages.size() == 2; }, 120s));
  EXPECT_EQ(s.rec.events, (std::vector<std::string>{"text:67108864", "text:5"}));
  EXPECT_EQ(s.rec.messages[1], "after");
  s.conn->send("still open");
  s.conn->close();
  test::runUntil(s.io, [] { return false; }, 300ms);
  auto results = s.peer->results();
  ASSERT_TRUE(PythonWsPeer::find(results, "message"));
  EXPECT_EQ(PythonWsPeer::find(results, "message")->as_string(), "still open");
}

TEST(WsAgainstPython, ClientPassesWhatTheSubsetDoesNotReject) {
  PythonServerSession s("raw_sequence");
  ASSERT_TRUE(test::runUntil(s.io, [&] { return s.rec.closed; }));
  // "\xEF\xBF\xBDok\xEF\xBF\xBD" is 3 + 2 + 3 = 8 bytes, so text:8 is that message after
  // replacement. The close is 1005, which this file gives when the close payload holds no code.
  EXPECT_EQ(s.rec.events, (std::vector<std::string>{"text:4", "text:8", "pong", "text:2", "close:1005:"}));
  EXPECT_EQ(s.rec.messages[0], "kept");
  EXPECT_EQ(s.rec.messages[1], "\xEF\xBF\xBDok\xEF\xBF\xBD");
  EXPECT_EQ(s.rec.messages[2], "rs");
  s.peer->results();
}

// Our server end accepting the Python client of `scenario`, echoing messages.
struct PythonClientSession {
  asio::io_context io;
  Recorder rec;
  std::shared_ptr<WebSocketConnection> conn;
  std::string target;
  std::unique_ptr<test::TestServer> server;
  std::unique_ptr<PythonWsPeer> peer;

  explicit PythonClientSession(const std::string& scenario) {
    server = std::make_unique<test::TestServer>(io, [this](tcp::socket s) -> asio::awaitable<void> {
      auto stream = makeTcpStream(std::move(s));
      auto result = co_await acceptServerHandshake(*stream);
      if (result.error) co_return;
      target = result.request.target;
      conn = WebSocketConnection::make(std::move(stream), WebSocketConnection::Role::server);
      rec.attach(*conn);
      // These replace the Recorder's handlers, so the close handler has to set rec.closed itself
      // for the waits on it.
      conn->setHandlers({[this](std::string data, bool binary) {
                           rec.events.push_back(std::string(binary ? "binary:" : "text:") + data);
                           conn->send(data);
                         },
                         [this](int code, std::string reason) {
                           rec.events.push_back("close:" + std::to_string(code) + ":" + reason);
                           rec.closed = true;
                         },
                         {}, [this] { rec.events.push_back("pong"); }, {}});
      conn->start();
    });
    // The query string is part of the URL, so the test can check that the target keeps it.
    peer = PythonWsPeer::client("ws://127.0.0.1:" + std::to_string(server->port()) + "/wss/data?n=1", scenario);
  }
};

// The three fragments reach our handler as one message, which is echoed. The client's close
// without a reason shows as "close:1000:", and the peer must record a pong.
TEST(WsAgainstPython, ServerEchoesAFragmentedMessageAndTheClientsClose) {
  PythonClientSession s("fragments");
  ASSERT_TRUE(test::runUntil(s.io, [&] { return s.rec.closed; }));
  EXPECT_EQ(s.target, "/wss/data?n=1");
  EXPECT_EQ(s.rec.events, (std::vector<std::string>{"text:один два три", "close:1000:"}));
  auto results = s.peer->results();
  EXPECT_TRUE(PythonWsPeer::find(results, "pong"));
  ASSERT_TRUE(PythonWsPeer::find(results, "message"));
  EXPECT_EQ(PythonWsPeer::find(results, "message")->as_string(), "один два три");
}

// A server receiving an unmasked frame closes with 1002, which the Python client records with the
// reason.
TEST(WsAgainstPython, ServerClosesOnAnUnmaskedFrame) {
  PythonClientSession s("unmasked");
  ASSERT_TRUE(test::runUntil(s.io, [&] { return s.rec.closed; }));
  EXPECT_EQ(s.rec.events, (std::vector<std::string>{"close:1002:mask mismatch"}));
  test::runUntil(s.io, [] { return false; }, 300ms);
  EXPECT_EQ(closeOf(s.peer->results()), R"([1002,"mask mismatch"])");
}

// A GET without Upgrade headers fails the handshake with invalid_argument. The client must read a
// 400 reply.
TEST(WsServerHandshake, RefusesARequestThatIsNoUpgrade) {
  asio::io_context io;
  ServerHandshakeResult result;
  bool done = false;
  test::TestServer server(io, [&](tcp::socket s) -> asio::awaitable<void> {
    auto stream = makeTcpStream(std::move(s));
    result = co_await acceptServerHandshake(*stream);
    done = true;
  });
  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())));
  asio::write(client, asio::buffer(std::string("GET /wss/data HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(test::runUntil(io, [&] { return done; }));
  EXPECT_EQ(result.error, asio::error::invalid_argument);
  std::string reply(64, '\0');
  // read_some returns the count of bytes read, and the string is cut to it so only the reply's
  // first bytes are compared.
  reply.resize(client.read_some(asio::buffer(reply)));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
}

}  // namespace
}  // namespace pyxa::node
