/*
 * Tests the WebSocket opening handshake: the exact request and response text, and the accept key
 * and client key generation. It also tests the parser for incoming upgrade requests. Over a real
 * loopback socket, it checks that the server side refuses a plain HTTP request with a 400 answer.
 */
#include "pyxa-node/net/ws_handshake.hpp"

#include "common/encoding.hpp"
#include "tests/pyxa-node/support/net_support.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace pyxa::node {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// ---- handshake text --------------------------------------------------------

TEST(WsHandshakeText, RequestHasTheLinesInOrderAndEndsWithABlankLine) {
  // The lines come in a fixed order. Extra headers are appended after the version line, in the
  // order given.
  EXPECT_EQ(buildHandshakeRequest("central.example:4000", "/wss/control", "dGhlIHNhbXBsZSBub25jZQ=="),
            "GET /wss/control HTTP/1.1\r\n"
            "Host: central.example:4000\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "\r\n");
  EXPECT_EQ(buildHandshakeRequest("h:1", "/p", "k", {{"X-One", "1"}, {"X-Two", "two"}}),
            "GET /p HTTP/1.1\r\nHost: h:1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\nX-One: 1\r\nX-Two: two\r\n\r\n");
}

TEST(WsHandshakeText, AcceptKeyAndResponse) {
  // The worked example of the WebSocket standard.
  EXPECT_EQ(computeAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(buildHandshakeResponse("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WsHandshakeText, ClientKeysAreFreshSixteenByteValues) {
  // Sixteen random bytes base64-encode to 24 characters, the last two of them padding. Two calls
  // must give different keys.
  const std::string a = generateClientKey(), b = generateClientKey();
  EXPECT_EQ(a.size(), 24u);
  ASSERT_TRUE(encoding::base64Decode(a));
  EXPECT_EQ(encoding::base64Decode(a)->size(), 16u);
  EXPECT_NE(a, b);
}

TEST(WsHandshakeText, ParsesUpgradeRequests) {
  // This request tests how lenient the parser is. It uses a lower-case Upgrade name with a
  // mixed-case value, Upgrade as the second item of a Connection list, spaces around the key, and
  // no trailing CRLF.
  const std::string good =
      "GET /wss/data?x=1 HTTP/1.1\r\nHost: a:1\r\nupgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Key:   abc==  \r\nSec-WebSocket-Version: 13";
  // Cases that parse but are not upgrades check isWebSocketUpgrade, and the rest must fail to
  // parse at all. The version case cuts the final "13" and puts "8" in its place.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto request = parseHandshakeRequest(c.head);
    ASSERT_EQ(request.has_value(), c.parses);
    if (!request) continue;
    EXPECT_EQ(request->isWebSocketUpgrade(), c.upgrade);
  }
  auto request = parseHandshakeRequest(good);
  EXPECT_EQ(request->target, "/wss/data?x=1");
  // Header lookup ignores case, and the value comes back with its spaces trimmed.
  EXPECT_EQ(request->header("sec-websocket-key"), "abc==");
}

// ---- server half of the handshake ------------------------------------------------

TEST(WsServerHandshake, RefusesARequestThatIsNoUpgrade) {
  asio::io_context io;
  ServerHandshakeResult result;
  bool done = false;
  // The server coroutine runs only while runUntil drives the loop. The connect and write below are
  // blocking calls made against the listening socket before that.
  test::TestServer server(io, [&](tcp::socket s) -> asio::awaitable<void> {
    auto stream = makeTcpStream(std::move(s));
    result = co_await acceptServerHandshake(*stream);
    done = true;
  });
  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())));
  asio::write(client, asio::buffer(std::string("GET /wss/data HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(test::runUntil(io, [&] { return done; }));
  // A request without upgrade headers must end the server half with invalid_argument and send a
  // 400 status line.
  EXPECT_EQ(result.error, asio::error::invalid_argument);
  std::string reply(64, '\0');
  reply.resize(client.read_some(asio::buffer(reply)));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
}

}  // namespace
}  // namespace pyxa::node
