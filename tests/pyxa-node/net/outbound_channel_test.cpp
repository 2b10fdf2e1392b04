#include "pyxa-node/net/outbound_channel.hpp"

#include "pyxa-node/logger.hpp"
#include "pyxa-node/net/ws_handshake.hpp"
#include "tests/pyxa-node/support/net_support.hpp"
#include "tests/support/test_env.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace asio = boost::asio;
using namespace pyxa::node;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

TEST(ReconnectDelay, DoublesUpToTheMaximum) {
  std::vector<std::int64_t> waits;
  std::int64_t delay = RECONNECT_MIN_MS;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(delay / 1000);
    delay = nextReconnectDelay(delay);
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{3, 6, 12, 24, 48, 60, 60, 60}));
}

// Both channels log a socket error after the handshake in their own words,
// before the channel's error line, and then reconnect.
TEST(OutboundChannel, SocketErrorAfterTheHandshakeIsLoggedWithTheChannelsPrefix) {
  struct Case {
    const char* label;
    const char* prefix;
  } cases[] = {{"control channel", "Pyxa Node: "}, {"data channel", "Pyxa Node (данные): "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    asio::io_context io;
    pyxa::test::TempDir dir;
    std::ostringstream out, err;
    auto log = std::make_shared<Logger>(dir / "node.log", LOG_DEFAULT_MAX_BYTES, &out, &err);
    std::vector<std::unique_ptr<ByteStream>> peers;
    pyxa::test::TestServer server(io, [&](tcp::socket s) -> asio::awaitable<void> {
      auto stream = makeTcpStream(std::move(s));
      auto handshake = co_await acceptServerHandshake(*stream);
      if (!handshake.error) peers.push_back(std::move(stream));
    });
    OutboundChannel::Options options;
    options.path = "/wss/test";
    options.logPrefix = c.prefix;
    options.rejectedText = "рукопожатие отклонено (";
    options.target.host = "127.0.0.1";
    options.target.port = static_cast<std::uint16_t>(server.port());
    options.tuning.reconnectMinMs = 100;
    auto channel = OutboundChannel::create(io.get_executor(), options, log);
    int opened = 0, lost = 0;
    OutboundChannel::Hooks hooks;
    hooks.onOpen = [&](const std::shared_ptr<WebSocketConnection>&) { ++opened; };
    hooks.onLost = [&] { ++lost; };
    channel->setHooks(std::move(hooks));
    channel->start();
    ASSERT_TRUE(pyxa::test::runUntil(io, [&] { return opened == 1 && peers.size() == 1; }));
    EXPECT_TRUE(channel->isConnected());

    // The peer resets its socket.
    peers[0]->lowestSocket().set_option(asio::socket_base::linger(true, 0));
    peers[0]->close();
    ASSERT_TRUE(pyxa::test::runUntil(io, [&] { return opened == 2; })) << err.str();
    EXPECT_EQ(lost, 1);
    const std::string errors = err.str();
    const auto socketAt = errors.find(std::string(c.prefix) + "ошибка соединения — ");
    ASSERT_NE(socketAt, std::string::npos) << errors;
    EXPECT_LT(socketAt, errors.find(std::string(c.prefix) + "ошибка канала — ")) << errors;
    EXPECT_NE(out.str().find(std::string(c.prefix) + "повтор подключения через 0 с"), std::string::npos) << out.str();
    channel->stop();
    EXPECT_FALSE(channel->isConnected());
    EXPECT_EQ(lost, 2);  // stop closes the current connection, which counts as its loss
  }
}

}  // namespace
