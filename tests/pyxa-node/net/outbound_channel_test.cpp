#include "pyxa-node/net/outbound_channel.hpp"

#include "common/time.hpp"
#include "pyxa-node/logger.hpp"
#include "pyxa-node/net/ws_connection.hpp"
#include "pyxa-node/net/ws_handshake.hpp"
#include "tests/pyxa-node/support/net_support.hpp"
#include "tests/support/test_env.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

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

TEST(ReconnectDelay, SpreadsEachWaitByUpToAFifthEitherWay) {
  std::int64_t least = 1 << 30, most = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::int64_t wait = spreadReconnectDelay(10000, RECONNECT_SPREAD);
    least = std::min(least, wait);
    most = std::max(most, wait);
  }
  EXPECT_GE(least, 8000);
  EXPECT_LE(most, 12000);
  // Spread over the whole range, not bunched.
  EXPECT_LT(least, 8400);
  EXPECT_GT(most, 11600);
  EXPECT_EQ(spreadReconnectDelay(10000, 0), 10000);  // tests turn it off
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

// A channel against a test server on loopback, with its log kept.
class ChannelRig {
 public:
  using Serve = pyxa::test::TestServer::Serve;
  explicit ChannelRig(Serve serve, LinkCheckOptions link = {}) : server_(io, std::move(serve)) {
    options.path = "/wss/test";
    options.logPrefix = "Pyxa Node: ";
    options.rejectedText = "рукопожатие отклонено (";
    options.peerName = "Pyxa Control";
    options.target.host = "127.0.0.1";
    options.target.port = static_cast<std::uint16_t>(server_.port());
    options.linkCheck = link;
    options.tuning.reconnectMinMs = 100;
    options.tuning.reconnectSpread = 0;
  }
  std::shared_ptr<OutboundChannel> make(OutboundChannel::Hooks hooks) {
    channel = OutboundChannel::create(io.get_executor(), options, log);
    channel->setHooks(std::move(hooks));
    return channel;
  }
  bool run(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    return pyxa::test::runUntil(io, done, timeout);
  }

  asio::io_context io;
  pyxa::test::TempDir dir;
  std::ostringstream out, err;
  std::shared_ptr<Logger> log = std::make_shared<Logger>(dir / "node.log", LOG_DEFAULT_MAX_BYTES, &out, &err);
  OutboundChannel::Options options;
  std::shared_ptr<OutboundChannel> channel;

 private:
  pyxa::test::TestServer server_;
};

// A peer that accepts the handshake and keeps the socket.
ChannelRig::Serve holdingPeer(std::vector<std::unique_ptr<ByteStream>>& peers) {
  return [&peers](tcp::socket s) -> asio::awaitable<void> {
    auto stream = makeTcpStream(std::move(s));
    auto handshake = co_await acceptServerHandshake(*stream);
    if (!handshake.error) peers.push_back(std::move(stream));
  };
}

// Whatever way an attempt ends, the channel waits to reconnect and tries again.
TEST(OutboundChannel, AnAttemptThatThrowsStillLeadsToTheNextAttempt) {
  struct Case {
    const char* label;
    bool throwInMayAttempt;
  } cases[] = {{"the new connection's hook throws", false}, {"the attempt's permission throws", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::unique_ptr<ByteStream>> peers;
    ChannelRig rig(holdingPeer(peers));
    int asked = 0, opened = 0;
    OutboundChannel::Hooks hooks;
    hooks.mayAttempt = [&] {
      if (c.throwInMayAttempt && ++asked == 1) throw std::runtime_error("first permission failed");
      return true;
    };
    hooks.onOpen = [&](const std::shared_ptr<WebSocketConnection>&) {
      if (!c.throwInMayAttempt && ++opened == 1) throw std::runtime_error("first open failed");
      if (c.throwInMayAttempt) ++opened;
    };
    auto channel = rig.make(std::move(hooks));
    channel->start();
    ASSERT_TRUE(rig.run([&] { return c.throwInMayAttempt ? opened == 1 : opened == 2; })) << rig.err.str();
    EXPECT_TRUE(channel->isConnected());
    EXPECT_NE(rig.err.str().find(c.throwInMayAttempt ? "Pyxa Node: ошибка канала — first permission failed"
                                                     : "Pyxa Node: ошибка канала — first open failed"),
              std::string::npos)
        << rig.err.str();
    EXPECT_NE(rig.out.str().find("Pyxa Node: повтор подключения через 0 с"), std::string::npos) << rig.out.str();
    channel->stop();
  }
}

// The link check: a peer that answers pings keeps an idle link; a peer that
// goes silent with the socket open is dropped within the limit, and the loss
// counts from its last byte.
TEST(OutboundChannel, LinkCheckKeepsAnAnsweringPeerAndDropsASilentOne) {
  struct Case {
    const char* label;
    bool answers;
  } cases[] = {{"a peer that answers pings", true}, {"a silent peer", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::shared_ptr<WebSocketConnection>> answering;
    std::vector<std::unique_ptr<ByteStream>> silent;
    int pingsSeen = 0;
    ChannelRig rig(
        [&](tcp::socket s) -> asio::awaitable<void> {
          auto stream = makeTcpStream(std::move(s));
          auto handshake = co_await acceptServerHandshake(*stream);
          if (handshake.error) co_return;
          if (!c.answers) {
            silent.push_back(std::move(stream));
            co_return;
          }
          auto conn = WebSocketConnection::make(std::move(stream), WebSocketConnection::Role::server);
          conn->start();  // answers every ping with a pong
          answering.push_back(conn);
        },
        LinkCheckOptions{200ms, 600ms});
    int opened = 0, lost = 0;
    std::int64_t openedAt = 0, lostAt = 0, lostSince = 0;
    OutboundChannel::Hooks hooks;
    hooks.onOpen = [&](const std::shared_ptr<WebSocketConnection>&) {
      ++opened;
      openedAt = pyxa::timeutil::nowMs();
    };
    hooks.onLost = [&] {
      ++lost;
      lostAt = pyxa::timeutil::nowMs();
      lostSince = rig.channel->lostSinceMs();
    };
    auto channel = rig.make(std::move(hooks));
    channel->start();
    ASSERT_TRUE(rig.run([&] { return opened == 1; })) << rig.err.str();
    if (c.answers) {
      // Idle for more than twice the limit: pings are answered, nothing is lost.
      rig.run([] { return false; }, 1500ms);
      EXPECT_EQ(lost, 0) << rig.err.str();
      EXPECT_TRUE(channel->isConnected());
      ASSERT_EQ(answering.size(), 1u);
      pingsSeen = static_cast<int>(answering[0]->traffic().received / 6);  // empty masked pings
      EXPECT_GE(pingsSeen, 3);
      EXPECT_LE(pingsSeen, 9);
      EXPECT_EQ(rig.err.str().find("молчит"), std::string::npos) << rig.err.str();
      // The loop itself held up for longer than the limit (a busy machine):
      // the time it did not watch is no silence of the peer.
      asio::post(rig.io, [] { std::this_thread::sleep_for(1200ms); });
      rig.run([] { return false; }, 2500ms);  // the hold, then a second of watching
      EXPECT_EQ(lost, 0) << rig.err.str();
    } else {
      ASSERT_TRUE(rig.run([&] { return lost == 1; }, 10s)) << rig.err.str();
      // Found dead after the limit and well within a second more.
      EXPECT_GE(lostAt - openedAt, 550);
      EXPECT_LT(lostAt - openedAt, 3000);
      EXPECT_NE(rig.err.str().find("Pyxa Node: Pyxa Control молчит 0 с — соединение закрыто"), std::string::npos)
          << rig.err.str();
      // Down since the handshake's last byte, not since it was found dead.
      EXPECT_LE(lostSince, openedAt + 50);
      EXPECT_GE(lostSince, openedAt - 1000);
      EXPECT_NE(rig.out.str().find("Pyxa Node: повтор подключения через 0 с"), std::string::npos) << rig.out.str();
      ASSERT_TRUE(rig.run([&] { return opened == 2; })) << rig.err.str();
    }
    channel->stop();
  }
}

// A write that moves keeps a link alive though the peer says nothing; once it
// stops moving, the link is dead after the limit.
TEST(OutboundChannel, AMovingWriteKeepsTheLinkUntilItStops) {
  std::vector<std::unique_ptr<ByteStream>> peers;
  std::shared_ptr<WebSocketConnection> conn;
  int lost = 0;
  bool reading = true;
  // The loop, and with it every handler that refers to the values above, ends first.
  ChannelRig rig(holdingPeer(peers), LinkCheckOptions{200ms, 600ms});
  OutboundChannel::Hooks hooks;
  hooks.onOpen = [&](const std::shared_ptr<WebSocketConnection>& c) { conn = c; };
  hooks.onLost = [&] { ++lost; };
  auto channel = rig.make(std::move(hooks));
  channel->start();
  ASSERT_TRUE(rig.run([&] { return conn && peers.size() == 1; })) << rig.err.str();
  // 64 MiB out; the peer takes it slowly (about 8 MiB/s) for 3 s and never answers.
  conn->send(std::string(64 << 20, 'u'));
  asio::co_spawn(
      rig.io,
      [&]() -> asio::awaitable<void> {
        std::string buffer(64 * 1024, '\0');
        asio::steady_timer pause(rig.io);
        while (reading) {
          auto [ec, n] = co_await peers[0]->readSome(asio::buffer(buffer));
          if (ec) co_return;
          pause.expires_after(8ms);
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      }(),
      asio::detached);
  rig.run([] { return false; }, 3s);
  EXPECT_EQ(lost, 0) << rig.err.str();
  EXPECT_TRUE(conn->traffic().writing);
  // The peer stops reading: the socket buffers fill, the write stalls, the link is dead.
  reading = false;
  const auto stalled = std::chrono::steady_clock::now();
  EXPECT_TRUE(rig.run([&] { return lost == 1; }, 20s)) << rig.err.str();
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, 10s);
  EXPECT_NE(rig.err.str().find("Pyxa Node: Pyxa Control молчит "), std::string::npos) << rig.err.str();
  channel->stop();
}

}  // namespace
