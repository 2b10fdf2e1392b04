/*
 * Tests a WebSocketConnection from outside: on its own, in its client handshake, and against a
 * separate Python WebSocket peer. In the fixture tests, a connected socket pair is used; the
 * connection owns one end and the test writes hand-encoded frames into the other. runPeer turns
 * the loop and decodes whatever the connection sends back into whole frames. A Recorder turns each
 * handler call into a short string, so whole event sequences can be compared. The handshake tests
 * drive performClientHandshake against scripted or silent servers. The Python tests run the
 * connection as client or server and read back what the Python side recorded as JSON objects.
 */
#include "pyxa-node/net/ws_connection.hpp"

#include "pyxa-node/net/outbound_connect.hpp"
#include "pyxa-node/net/ws_handshake.hpp"
#include "tests/pyxa-node/support/net_support.hpp"
#include "tests/pyxa-node/support/ws_frames.hpp"

#include <algorithm>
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
using namespace std::chrono_literals;
using test::Frame;
using test::PythonWsPeer;
using test::hex;
using test::toHex;
using test::WholeFrameDecoder;
using Role = WebSocketConnection::Role;

// Builds outbound options that go straight to a loopback port; the cast keeps only the low 16 bits
// of the int.
OutboundOptions direct(int port) {
  OutboundOptions options;
  options.host = "127.0.0.1";
  options.port = static_cast<std::uint16_t>(port);
  return options;
}

// ---- the connection against a raw peer socket ---------------------------------

// Records a connection's events in order, as short texts.
struct Recorder {
  // Every handler call in arrival order, as "kind:detail", for example "text:3", "pong" or
  // "close:1000:".
  std::vector<std::string> events;
  // Raw payloads of delivered messages, parallel to the text and binary entries in events.
  std::vector<std::string> messages;
  // Stays 0 until the close handler runs.
  int closeCode = 0;
  std::string closeReason;
  // Set by the close handler; most tests wait on it as their end condition.
  bool closed = false;

  // Installs handlers in the order message, close, error, pong, with the fifth left empty. The
  // lambdas capture this, so the Recorder has to stay alive for as long as the connection can call
  // them.
  void attach(WebSocketConnection& conn) {
    conn.setHandlers(WebSocketConnection::Handlers{
        [this](std::string data, bool binary) {
          // Records the kind and the byte count rather than the payload, so the expected sequences
          // stay short even for megabyte messages.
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

class WsConnectionTest : public testing::Test {
 protected:
  asio::io_context io;
  // Connected loopback sockets: a is handed to the connection in open, and b stays with the test
  // as the raw peer.
  test::SocketPair pair = test::makeSocketPair(io);  // a: the connection's, b: the raw peer's
  Recorder rec;
  std::shared_ptr<WebSocketConnection> conn;
  WholeFrameDecoder peerDecoder;
  std::vector<Frame> peerFrames;
  // Set when the peer's read hits end of stream, which means the connection has shut its side of
  // the socket.
  bool peerEof = false;

  // Handlers are attached before start, so events from the very first read reach the Recorder.
  void open(Role role = Role::client, WebSocketConnection::Options options = {}) {
    conn = WebSocketConnection::make(makeTcpStream(std::move(pair.a)), role, options);
    rec.attach(*conn);
    conn->start();
  }
  // A blocking write from the peer's end. It returns once the bytes are in the socket buffers,
  // before the connection has read them.
  void peerWrite(const std::string& bytes) { asio::write(pair.b, asio::buffer(bytes)); }
  // A frame as the server side would send it (unmasked).
  static std::string frame(std::string_view payload, std::uint8_t opcode = OPCODE::TEXT, bool fin = true,
                           bool mask = false) {
    // With the defaults, this gives one complete, unmasked text frame.
    return encodeFrame(payload, {opcode, fin, mask});
  }
  // Runs the loop and collects what the connection wrote until `done`.
  bool runPeer(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    // Non-blocking, so read_some returns would_block instead of stalling the loop when nothing is
    // waiting; that error ends each drain.
    if (pair.b.is_open()) pair.b.non_blocking(true);
    return test::runUntil(
        io,
        [&] {
          char buffer[65536];
          while (pair.b.is_open()) {
            error_code ec;
            std::size_t n = pair.b.read_some(asio::buffer(buffer), ec);
            // End of stream is recorded before the generic error check, which then stops draining.
            if (ec == asio::error::eof) peerEof = true;
            if (ec) break;
            // The decoder keeps partial frames between reads and hands back only complete ones, so
            // frames split across reads still arrive whole.
            for (auto& f : peerDecoder.push(std::string_view(buffer, n))) peerFrames.push_back(std::move(f));
          }
          // Checked after every drain, so the condition sees every frame read so far.
          return done();
        },
        timeout);
  }
};

// Traces a mixed stream. A ping between fragments is answered. The BINARY frame drops the
// unfinished "Hel"+"lo". The empty PONG inside "A","B","C" is reported, and "ABC" is still
// delivered. A stray CONTINUATION and the reserved opcode 0x3 frame deliver nothing. "end" arrives
// normally.
TEST_F(WsConnectionTest, DeliversTextAndBinaryAndAnswersPingsDuringFragments) {
  open();
  peerWrite(frame("Hel", OPCODE::TEXT, false) + frame("ping!", OPCODE::PING) + frame("lo", OPCODE::CONTINUATION, false) +
            frame(hex("00 ff"), OPCODE::BINARY) /* drops the unfinished "Hello" */ + frame("A", OPCODE::TEXT, false) +
            frame("B", OPCODE::CONTINUATION, false) + frame("", OPCODE::PONG) + frame("C", OPCODE::CONTINUATION) +
            frame("\xFFx") + frame("stray", OPCODE::CONTINUATION) + frame("z", 0x3) + frame("end"));
  // Four messages come out of the twelve frames, and exactly one frame goes back: the pong.
  ASSERT_TRUE(runPeer([&] { return rec.messages.size() == 4 && peerFrames.size() == 1; }));
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{"binary:2", "pong", "text:3", "text:4", "text:3"}));
  EXPECT_EQ(rec.messages[0], hex("00 ff"));
  EXPECT_EQ(rec.messages[1], "ABC");
  // The invalid byte 0xFF becomes the three-byte replacement character EF BF BD, so "\xFFx" is
  // delivered as 4 bytes, matching "text:4" above.
  EXPECT_EQ(rec.messages[2], "\xEF\xBF\xBDx");
  EXPECT_EQ(rec.messages[3], "end");
  // The pong echoes the ping's payload unchanged.
  EXPECT_EQ(peerFrames[0].opcode, OPCODE::PONG);
  EXPECT_EQ(peerFrames[0].payload, "ping!");
  EXPECT_TRUE(peerFrames[0].masked) << "a client masks what it sends";
  EXPECT_FALSE(conn->isClosed());
}

// Closes with no arguments, then calls close, send and ping again. Only the first close counts: it
// is reported once, and it sends code 1000 with no reason.
TEST_F(WsConnectionTest, CloseWithoutArgumentsSendsAndReports1000Once) {
  open();
  // Queued before the close, so it still goes out ahead of the close frame.
  conn->send("before");
  conn->close();
  conn->close(4000, "second");
  conn->send("after close");
  conn->ping();
  // Checked before the loop has run, so the close event is reported inside the close call itself.
  // The second close, the later send and the ping add nothing.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"close:1000:"}));
  // The connection shuts its side after writing the close frame, which the peer reads as end of
  // stream.
  ASSERT_TRUE(runPeer([&] { return peerEof; }));
  ASSERT_EQ(peerFrames.size(), 2u);
  EXPECT_EQ(peerFrames[0].payload, "before");
  EXPECT_EQ(peerFrames[1].opcode, OPCODE::CLOSE);
  // The close payload is just the big-endian code 1000 (03 e8), with no reason bytes.
  EXPECT_EQ(toHex(peerFrames[1].payload), "03 e8");
  // Frames that arrive after the close are not handled.
  peerWrite(frame("late"));
  pair.b.close();
  // Only turns the loop for 200ms so a late frame would have time to show up. The false result is
  // expected and ignored.
  runPeer([&] { return false; }, 200ms);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"close:1000:"}));
}

// Peer close payloads: code 0x0fa1 = 4001 is reported without its reason "bye" by default. A
// payload shorter than two bytes is reported as 1005. With keepPeerCloseReason set, the reason is
// passed on, with invalid UTF-8 replaced.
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
    // Each case gets its own loop and socket pair, so no bytes or closed state carry over between
    // cases.
    asio::io_context io2;
    auto p = test::makeSocketPair(io2);
    Recorder r;
    WebSocketConnection::Options options;
    options.keepPeerCloseReason = c.keepReason;
    auto cn = WebSocketConnection::make(makeTcpStream(std::move(p.a)), Role::client, options);
    r.attach(*cn);
    cn->start();
    // The text frame after the close must not produce an event; the expected list holds only the
    // close.
    asio::write(p.b, asio::buffer(frame(c.payload, OPCODE::CLOSE) + frame("dropped")));
    ASSERT_TRUE(test::runUntil(io2, [&] { return r.closed; }, 5s));
    EXPECT_EQ(r.events, (std::vector<std::string>{c.event}));
    // No close frame in answer; our side ends (the peer reads the end).
    char buffer[16];
    error_code ec;
    // Gives the connection 100ms to shut its side before the peer checks.
    test::runUntil(io2, [] { return false; }, 100ms);
    p.b.non_blocking(true);
    // Expecting end of stream with no bytes proves no close frame was sent back. Bytes or
    // would_block would fail the check.
    std::size_t n = p.b.read_some(asio::buffer(buffer), ec);
    EXPECT_EQ(ec, asio::error::eof) << n << " bytes came back";
  }
}

// A plain socket close by the peer is reported as 1006 "socket closed", after the data that came
// before it.
TEST_F(WsConnectionTest, SocketClosedByThePeerReports1006) {
  open();
  peerWrite(frame("one"));
  pair.b.close();
  ASSERT_TRUE(runPeer([&] { return rec.closed; }));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"text:3", "close:1006:socket closed"}));
  // Sending after the close is expected to be a no-op; the test only checks that nothing fails.
  conn->send("dropped silently");
}

// A client given a masked frame closes with 1002 and puts "mask mismatch" in its own close frame
// (03 ea = 1002). The frame "never" behind it is not delivered.
TEST_F(WsConnectionTest, MaskedFrameToAClientClosesWithMaskMismatch) {
  open();
  peerWrite(frame("masked", OPCODE::TEXT, true, true) + frame("never"));
  ASSERT_TRUE(runPeer([&] { return rec.closed && !peerFrames.empty(); }));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"close:1002:mask mismatch"}));
  EXPECT_EQ(peerFrames[0].payload, hex("03 ea") + "mask mismatch");
}

// The reverse of the previous test: a server accepts masked frames, rejects an unmasked one with
// 1002, and writes its own frames unmasked.
TEST_F(WsConnectionTest, ServerRoleRequiresMaskedFramesAndSendsUnmasked) {
  open(Role::server);
  peerWrite(frame("hi", OPCODE::TEXT, true, true));
  ASSERT_TRUE(runPeer([&] { return !rec.messages.empty(); }));
  conn->send("reply");
  peerWrite(frame("plain"));
  // Two frames reach the peer: the reply and then the close frame.
  ASSERT_TRUE(runPeer([&] { return rec.closed && peerFrames.size() == 2; }));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"text:2", "close:1002:mask mismatch"}));
  EXPECT_FALSE(peerFrames[0].masked);
  EXPECT_EQ(peerFrames[0].payload, "reply");
}

// The bound is inclusive. A 1001-byte single frame and a 600+401 = 1001-byte fragmented message
// are skipped, and the 1000-byte one is delivered. The connection stays open for "after".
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

// Each 3000-byte fragment is under protocolLimitBytes 4096, but together they make 6000. This
// produces an error event and then a 1002 "protocol error" close, and the reason is also sent to
// the peer.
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

// A message handler that closes stops delivery: "two", already in the same chunk, is never handed
// over. The only frame written is the close that carries the handler's reason.
TEST_F(WsConnectionTest, AMessageHandlerThatClosesStopsTheRestOfTheChunk) {
  open();
  // Replaces the Recorder's handlers; the error, pong and fifth handlers are left empty.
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

// An exception from the message handler becomes an error event with its message, then a 1006
// "socket closed" close. "two" is not delivered, and the connection ends its socket.
TEST_F(WsConnectionTest, AHandlerThatThrowsIsReportedAndEndsTheConnection) {
  open();
  conn->setHandlers({[&](std::string data, bool) {
                       rec.events.push_back("text:" + data);
                       throw std::runtime_error("handler failed");
                     },
                     [&](int code, std::string reason) {
                       rec.events.push_back("close:" + std::to_string(code) + ":" + reason);
                     },
                     [&](std::string message) { rec.events.push_back("error:" + message); }, {}, {}});
  peerWrite(frame("one") + frame("two"));
  ASSERT_TRUE(runPeer([&] { return peerEof; }));
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{"text:one", "error:handler failed", "close:1006:socket closed"}));
  EXPECT_TRUE(conn->isClosed());
}

// Fuzzes 40 rounds from fixed seed 5, so any failure can be replayed. Roles alternate, and frames
// are masked exactly in the server rounds, where masking is valid. Whatever arrives, there must be
// exactly one close event, and it must be the last one.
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
    // About two in three of the 30 pieces are encoded frames with a random opcode 0..15 and FIN
    // three times in four. The rest are up to 19 random bytes.
    for (int i = 0; i < 30; ++i) {
      if (rng() % 3) {
        // A payload of fewer than 300 copies of one random byte.
        std::string payload(rng() % 300, static_cast<char>(rng()));
        encodeFrameTo(bytes, payload, {static_cast<std::uint8_t>(rng() % 16), rng() % 4 != 0, round % 2 == 0});
      } else {
        for (int k = rng() % 20; k > 0; --k) bytes += static_cast<char>(rng());
      }
    }
    asio::write(p.b, asio::buffer(bytes));
    // The peer hangs up, so every round has to end in a close even when the bytes parse cleanly.
    p.b.close();
    ASSERT_TRUE(test::runUntil(io, [&] { return rec.closed; }, 5s));
    const auto closes = std::count_if(rec.events.begin(), rec.events.end(),
                                      [](const std::string& e) { return e.starts_with("close:"); });
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(rec.events.back().starts_with("close:")) << "an event came after the close";
    // The factor 3 leaves room for every byte of a 4096-byte message to become a three-byte
    // replacement character.
    for (const auto& m : rec.messages) EXPECT_LE(m.size(), 3u * 4096);
  }
}

// Queues 300 messages through the three send paths before the loop runs. Every 50th is 300000
// bytes and the others are i*13 bytes. All must arrive whole, masked and in order.
TEST_F(WsConnectionTest, QueuedSendsArriveWholeAndInOrder) {
  open();
  std::vector<std::string> sent;
  for (int i = 0; i < 300; ++i) {
    sent.push_back(std::string(i % 50 == 0 ? 300000 : i * 13, static_cast<char>('a' + i % 26)));
    // Every third one made in place behind its room, masked there; every
    // third made while it is written, in pieces smaller than the room given.
    if (i % 3 == 0) {
      // The string starts with FRAME_HEADROOM spare bytes ahead of the payload, so the header can
      // be written there in place.
      conn->sendPrepared(std::string(FRAME_HEADROOM, '\0') + sent.back(), FRAME_HEADROOM);
    } else if (i % 3 == 1) {
      // Appends at most room bytes, and never more than 7001, per call. The mutable at keeps the
      // position between calls, so the text comes out in order over several calls.
      auto make = [text = sent.back(), at = std::size_t(0)](std::string& out, std::size_t room) mutable {
        const std::size_t n = std::min({room, text.size() - at, std::size_t(7001)});
        out.append(text, at, n);
        at += n;
      };
      // The total size is given up front, which lets the connection frame the message before it is
      // made.
      conn->sendMade(sent.back().size(), std::move(make));
    } else {
      conn->send(sent.back());
    }
  }
  // Nothing has been written yet, because the loop has not run.
  EXPECT_GT(conn->bufferedAmount(), 0u);
  ASSERT_TRUE(runPeer([&] { return peerFrames.size() == sent.size(); }, 10s));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(peerFrames[i].payload, sent[i]) << "message " << i;
    ASSERT_TRUE(peerFrames[i].masked);
  }
  // Once every frame has arrived, nothing stays buffered.
  EXPECT_EQ(conn->bufferedAmount(), 0u);
}

// For each control opcode, a 126-byte payload is a protocol error. For ping, a 125-byte frame just
// before it is still answered.
TEST_F(WsConnectionTest, ControlFramesOver125BytesAreAProtocolError) {
  struct Case {
    const char* label;
    std::uint8_t opcode;
  } cases[] = {{"ping", OPCODE::PING}, {"pong", OPCODE::PONG}, {"close", OPCODE::CLOSE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    asio::io_context ioc;
    test::SocketPair p = test::makeSocketPair(ioc);
    Recorder r;
    auto client = WebSocketConnection::make(makeTcpStream(std::move(p.a)), Role::client);
    r.attach(*client);
    client->start();
    // 125 bytes is still a control frame; 126 is not.
    const std::string payload = c.opcode == OPCODE::CLOSE ? std::string("\x03\xE8") + std::string(123, 'r')
                                                          : std::string(125, 'p');
    // A valid 125-byte close would end the connection by itself, so only ping and pong send it
    // ahead of the oversized frame.
    if (c.opcode != OPCODE::CLOSE) asio::write(p.b, asio::buffer(frame(payload, c.opcode)));
    asio::write(p.b, asio::buffer(frame(std::string(126, 'x'), c.opcode)));
    ASSERT_TRUE(test::runUntil(ioc, [&] { return r.closed; }));
    EXPECT_EQ(r.events.back(), "close:1002:protocol error");
    EXPECT_EQ(r.events.at(r.events.size() - 2), "error:control frame longer than 125 bytes");
    // The 125-byte ping was answered whole before the close.
    ioc.restart();
    ioc.run_for(300ms);  // the close frame goes out
    std::string got;
    p.b.non_blocking(true);
    error_code ec;
    char buffer[4096];
    // Reads until would_block or end of stream ends the loop.
    for (std::size_t n; (n = p.b.read_some(asio::buffer(buffer), ec)) > 0 && !ec;) got.append(buffer, n);
    WholeFrameDecoder decoder;
    std::vector<Frame> frames = decoder.push(got);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().opcode, OPCODE::CLOSE);
    if (c.opcode == OPCODE::PING) {
      // For ping, the peer sees the pong with the full 125-byte payload, then the close.
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(frames[0].opcode, OPCODE::PONG);
      EXPECT_EQ(frames[0].payload, payload);
    }
  }
}

TEST_F(WsConnectionTest, APeerThatPingsAndDoesNotReadGetsOnlyTheLatestPong) {
  open();
  // 200,000 pings of 120 bytes each (more than the socket buffers hold), written
  // while the peer reads nothing.
  constexpr int PINGS = 200000;
  std::string pings;
  for (int i = 0; i < PINGS; ++i) {
    std::string payload = std::to_string(i);
    // Each payload is the ping's index padded with dots to 120 bytes, for example "7" followed by
    // 119 dots, so the index can be found again in a pong.
    payload.resize(120, '.');
    pings += frame(payload, OPCODE::PING);
  }
  bool written = false;
  // Written asynchronously, so the same loop also runs the connection while the peer writes and
  // reads nothing.
  asio::async_write(pair.b, asio::buffer(pings), [&](error_code ec, std::size_t) { written = !ec; });
  std::size_t mostQueued = 0;
  ASSERT_TRUE(test::runUntil(io, [&] {
    // Samples the connection's queued bytes on every poll to find the peak.
    mostQueued = std::max(mostQueued, conn->bufferedAmount());
    return written;
  }, 30s));
  io.restart();
  io.run_for(100ms);
  // At most one pong waits; the socket holds the rest of what was answered.
  EXPECT_LE(mostQueued, 130u);
  ASSERT_TRUE(runPeer([&] {
    // The pong for ping 199999 starts with "199999.", which shows the latest ping was answered
    // last.
    return !peerFrames.empty() && peerFrames.back().payload.starts_with(std::to_string(PINGS - 1) + ".");
  }, 30s));
  // Fewer pongs than pings came back, so earlier pongs still waiting were replaced.
  EXPECT_LT(peerFrames.size(), static_cast<std::size_t>(PINGS));
  for (const Frame& f : peerFrames) ASSERT_EQ(f.opcode, OPCODE::PONG);
}

// While a 32 MiB text frame is being written, a ping jumps ahead of the queued texts but does not
// split the frame. A second ping is refused while one waits.
TEST_F(WsConnectionTest, APingGoesOutRightAfterTheFrameBeingWritten) {
  open();
  // A frame larger than the socket buffers stays under way while the peer does not read.
  const std::string big(32 << 20, 'b');
  conn->send(big);
  io.run_for(200ms);
  // Checked after 200ms to confirm the big frame is still being written when the next sends are
  // queued.
  ASSERT_TRUE(conn->traffic().writing);
  conn->send("first");
  conn->send("second");
  conn->ping();
  conn->ping();  // one ping of ours waits already: no second one
  ASSERT_TRUE(runPeer([&] { return peerFrames.size() >= 4; }, 30s));
  io.run_for(100ms);
  runPeer([] { return true; });
  std::vector<std::uint8_t> opcodes;
  for (const Frame& f : peerFrames) opcodes.push_back(f.opcode);
  EXPECT_EQ(opcodes, (std::vector<std::uint8_t>{OPCODE::TEXT, OPCODE::PING, OPCODE::TEXT, OPCODE::TEXT}));
  EXPECT_EQ(peerFrames[0].payload.size(), big.size());
  EXPECT_EQ(peerFrames[2].payload, "first");
  EXPECT_EQ(peerFrames[3].payload, "second");
  // Worked count of bytes sent: the big frame has a 14-byte header (2 + 8 length bytes + 4 mask).
  // The empty ping is 6 bytes. "first" is 6+5 and "second" is 6+6.
  EXPECT_EQ(conn->traffic().sent, (14 + big.size()) + 6 + (6 + 5) + (6 + 6));
}

// ---- client half of the handshake against a scripted server ----------------------

struct HandshakeCase {
  const char* label;
  // Each string goes out as a separate write, so the client sees the reply split at these points.
  std::vector<std::string> reply;  // written in these pieces
  // Whether the scripted server closes the socket after its reply.
  bool closeAfter;
  ClientHandshakeResult::Outcome outcome;
  std::string firstLine;
  error_code error;
  // What the connection must deliver afterwards from bytes that came with or after the reply.
  std::vector<std::string> messages;  // delivered by the connection afterwards
};

// Only the status line decides the outcome. HTTP/1.1 101 is accepted whatever the headers say,
// while 403 and HTTP/1.0 101 are rejected. A close before the blank line fails with eof, and an
// oversized reply fails with message_size.
TEST(WsClientHandshake, JudgesTheStatusLineOnly) {
  using O = ClientHandshakeResult::Outcome;
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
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
    // The request line and Host header come first, built from the given host and target.
    EXPECT_TRUE(server.request().starts_with("GET /wss/control HTTP/1.1\r\nHost: central.example:4000\r\n"))
        << server.request();
    // Only accepted cases go on to check the frames that followed the reply.
    if (result.outcome != O::accepted) continue;
    Recorder rec;
    auto conn = WebSocketConnection::make(std::move(stream), Role::client);
    rec.attach(*conn);
    conn->start();
    // The wait's result is ignored; the next check reports any missing messages.
    test::runUntil(io, [&] { return rec.messages.size() >= c.messages.size(); }, 2s);
    EXPECT_EQ(rec.messages, c.messages);
    conn->abort();
  }
}

// The server holds the socket for 5s without replying. A 300ms handshake timeout must fail with
// timed_out well before the server lets go.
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

// Serializes the peer's recorded "close" entry, for example [1000,"client stop"], or gives "none"
// when there is no such entry.
std::string closeOf(const std::vector<boost::json::object>& results) {
  auto* v = PythonWsPeer::find(results, "close");
  return v ? boost::json::serialize(*v) : "none";
}

// Receives a fragmented UTF-8 text from the Python server, echoes it back and closes with a
// reason. The Python side's record shows the path and host of the handshake, the pong, the echo
// and the close.
TEST(WsAgainstPython, ClientReassemblesFragmentsAndAnswersThePingBetweenThem) {
  PythonServerSession s("fragments");
  ASSERT_TRUE(test::runUntil(s.io, [&] { return !s.rec.messages.empty(); }));
  EXPECT_EQ(s.rec.messages[0], "Привет, мир!");
  s.conn->send(s.rec.messages[0]);
  s.conn->close(1000, "client stop");
  test::runUntil(s.io, [] { return false; }, 300ms);
  auto results = s.peer->results();
  // The first result holds the request path and Host header as the server saw them.
  EXPECT_EQ(boost::json::serialize(results.front()), R"({"path":"/wss/control","host":)" +
                                                         boost::json::serialize(boost::json::value(
                                                             "127.0.0.1:" + std::to_string(s.peer->port()))) +
                                                         "}");
  EXPECT_TRUE(PythonWsPeer::find(results, "pong")) << "the pong must come back before the last fragment";
  ASSERT_TRUE(PythonWsPeer::find(results, "message"));
  EXPECT_EQ(PythonWsPeer::find(results, "message")->as_string(), "Привет, мир!");
  EXPECT_EQ(closeOf(results), R"([1000,"client stop"])");
  // The event counts UTF-8 bytes, not characters.
  EXPECT_EQ(s.rec.events, (std::vector<std::string>{"text:" + std::to_string(std::string("Привет, мир!").size()),
                                                    "close:1000:client stop"}));
}

// With default options, the server's reason is dropped and only code 4001 is reported.
TEST(WsAgainstPython, ClientSeesTheServersCloseCodeWithoutItsReason) {
  PythonServerSession s("close_code");
  ASSERT_TRUE(test::runUntil(s.io, [&] { return s.rec.closed; }));
  EXPECT_EQ(s.rec.events, (std::vector<std::string>{"text:5", "close:4001:"}));
  s.peer->results();
}

// Each scenario makes the client close with 1002, and the Python peer must receive that same code
// and reason.
TEST(WsAgainstPython, ClientClosesOnViolations) {
  struct Case {
    const char* scenario;
    const char* event;
    const char* peerSees;
  } cases[] = {
      {"masked", "close:1002:mask mismatch", R"([1002,"mask mismatch"])"},
      {"oversize", "close:1002:protocol error", R"([1002,"protocol error"])"},
      {"long_ping", "close:1002:protocol error", R"([1002,"protocol error"])"},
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

TEST(WsAgainstPython, ClientSkipsAMessageOverTheDataChannelBoundAndKeepsTheConnection) {
  WebSocketConnection::Options options;
  // 64 << 20 = 67108864 bytes, so a message of exactly that size is within the bound and is
  // delivered.
  options.maxMessageBytes = 64ull << 20;
  PythonServerSession s("big", options);
  // The wait allows for moving 64 MiB through the Python peer.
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

// Messages keep their invalid bytes as replacement characters at both ends of "ok". The sequence
// ends with a close reported as 1005.
TEST(WsAgainstPython, ClientPassesWhatTheSubsetDoesNotReject) {
  PythonServerSession s("raw_sequence");
  ASSERT_TRUE(test::runUntil(s.io, [&] { return s.rec.closed; }));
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
      // When the handshake fails, no connection is made, and the test's wait for closed times out.
      if (result.error) co_return;
      target = result.request.target;
      conn = WebSocketConnection::make(std::move(stream), WebSocketConnection::Role::server);
      rec.attach(*conn);
      // Replaces the handlers attach just set, so this close handler sets rec.closed itself.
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
    // The Python client is started only after the server exists, so its port can be put into the
    // URL.
    peer = PythonWsPeer::client("ws://127.0.0.1:" + std::to_string(server->port()) + "/wss/data?n=1", scenario);
  }
};

// The fragmented text reaches the server as one message, is echoed, and the client's close arrives
// as 1000 with an empty reason.
TEST(WsAgainstPython, ServerEchoesAFragmentedMessageAndTheClientsClose) {
  PythonClientSession s("fragments");
  ASSERT_TRUE(test::runUntil(s.io, [&] { return s.rec.closed; }));
  EXPECT_EQ(s.target, "/wss/data?n=1");
  // These handlers record the text itself rather than its size.
  EXPECT_EQ(s.rec.events, (std::vector<std::string>{"text:один два три", "close:1000:"}));
  auto results = s.peer->results();
  EXPECT_TRUE(PythonWsPeer::find(results, "pong"));
  ASSERT_TRUE(PythonWsPeer::find(results, "message"));
  EXPECT_EQ(PythonWsPeer::find(results, "message")->as_string(), "один два три");
}

// A server-role connection closes with 1002 when the Python client sends an unmasked frame, and
// the client receives that code and reason.
TEST(WsAgainstPython, ServerClosesOnAnUnmaskedFrame) {
  PythonClientSession s("unmasked");
  ASSERT_TRUE(test::runUntil(s.io, [&] { return s.rec.closed; }));
  EXPECT_EQ(s.rec.events, (std::vector<std::string>{"close:1002:mask mismatch"}));
  test::runUntil(s.io, [] { return false; }, 300ms);
  EXPECT_EQ(closeOf(s.peer->results()), R"([1002,"mask mismatch"])");
}

}  // namespace
}  // namespace pyxa::node
