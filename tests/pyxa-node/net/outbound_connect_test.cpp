#include "pyxa-node/net/outbound_connect.hpp"

#include "common/json_text.hpp"
#include "pyxa-node/net/ws_connection.hpp"
#include "pyxa-node/net/ws_handshake.hpp"
#include "tests/pyxa-node/support/net_support.hpp"
#include "tests/support/test_env.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace pyxa::node {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

const std::string REFUSED = "Корпоративный proxy отклонил CONNECT: ";
const std::string TOO_LARGE = "Корпоративный proxy вернул слишком большой HTTP-заголовок";

OutboundResult connect(asio::io_context& io, const OutboundOptions& options) {
  return test::runAwaitable(io, connectOutbound(options));
}

OutboundOptions viaProxy(int proxyPort, std::string targetHost = "target.example", std::uint16_t targetPort = 443) {
  OutboundOptions options;
  options.host = std::move(targetHost);
  options.port = targetPort;
  options.proxy.host = "127.0.0.1";
  options.proxy.port = proxyPort;
  return options;
}

// ---- request text and settings ----------------------------------------------

TEST(ProxyRequest, ConnectTextWithAndWithoutAuthorisation) {
  struct Case {
    const char* label;
    std::string user, password;
    std::string authLine;
  } cases[] = {
      {"no user", "", "", ""},
      {"password without user sends nothing", "", "secret", ""},
      {"user and password", "alice", "s3cret:x", "Proxy-Authorization: Basic YWxpY2U6czNjcmV0Ong=\r\n"},
      {"user without password", "bob", "", "Proxy-Authorization: Basic Ym9iOg==\r\n"},
      {"UTF-8 user name", "пётр", "п", "Proxy-Authorization: Basic 0L/RkdGC0YA60L8=\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProxyOptions proxy;
    proxy.host = "proxy";
    proxy.username = c.user;
    proxy.password = c.password;
    EXPECT_EQ(buildProxyConnectRequest("control.example", 4000, proxy),
              "CONNECT control.example:4000 HTTP/1.1\r\nHost: control.example:4000\r\n"
              "Proxy-Connection: Keep-Alive\r\n" +
                  c.authLine + "\r\n");
  }
}

TEST(ProxyRequest, SettingsRecordAndPortFallbacks) {
  struct Case {
    const char* label;
    const char* json;
    std::uint16_t port;  // 0: not a port, the attempt fails
    bool tls, verify;
  } cases[] = {
      {"defaults", R"({"proxy":{"host":"p","port":0,"tls":false,"rejectUnauthorized":true}})", 8080, false, true},
      {"port 0 with TLS", R"({"proxy":{"host":"p","port":0,"tls":true}})", 443, true, true},
      {"explicit port", R"({"proxy":{"host":"p","port":3128}})", 3128, false, true},
      {"port as numeric text", R"({"proxy":{"host":"p","port":"47301"}})", 47301, false, true},
      {"text that is no number", R"({"proxy":{"host":"p","port":"auto","tls":true}})", 443, true, true},
      {"port out of range", R"({"proxy":{"host":"p","port":70000,"tls":true}})", 0, true, true},
      {"fractional port", R"({"proxy":{"host":"p","port":3128.5}})", 0, false, true},
      {"NaN from the environment", R"({"proxy":{"host":"p","port":null}})", 8080, false, true},
      {"tls as text is not true", R"({"proxy":{"host":"p","tls":"true"}})", 8080, false, true},
      {"verification off only for false", R"({"proxy":{"host":"p","rejectUnauthorized":0}})", 8080, false, true},
      {"verification off", R"({"proxy":{"host":"p","rejectUnauthorized":false}})", 8080, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProxyOptions proxy = proxyFromSettings(boost::json::parse(c.json).as_object());
    EXPECT_EQ(proxy.host, "p");
    EXPECT_EQ(effectiveProxyPort(proxy).value_or(0), c.port);
    if (c.port == 0) {
      // Never cut to 16 bits: the attempt fails before anything is dialled.
      asio::io_context io;
      OutboundOptions options;
      options.host = "target.example";
      options.port = 443;
      options.proxy = proxy;
      EXPECT_EQ(connect(io, options).error, "некорректный порт proxy " + pyxa::json_text::numberText(proxy.port));
    }
    EXPECT_EQ(proxy.tls, c.tls);
    EXPECT_EQ(proxy.rejectUnauthorized, c.verify);
  }
}

// ---- a scripted proxy -------------------------------------------------------------

using test::readBytes;
using test::sleepFor;
using FakeProxy = test::ScriptedServer;
using ProxyScript = test::Script;

std::vector<std::string> bytewise(const std::string& text) {
  std::vector<std::string> out;
  for (char c : text) out.emplace_back(1, c);
  return out;
}

TEST(ProxyReply, StatusLinesAcceptedAndRefused) {
  struct Case {
    const char* label;
    std::vector<std::string> reply;
    std::string error;  // empty: the tunnel opens
    bool closeAfter = false;
  } cases[] = {
      {"200", {"HTTP/1.1 200 Connection established\r\n\r\n"}, ""},
      {"HTTP/1.0", {"HTTP/1.0 200 OK\r\n\r\n"}, ""},
      {"lower-case protocol", {"http/1.1 200 ok\r\nVia: x\r\n\r\n"}, ""},
      {"tab and no reason", {"HTTP/1.1\t200\r\n\r\n"}, ""},
      {"major version only", {"HTTP/2 200\r\n\r\n"}, ""},
      {"one byte per chunk", bytewise("HTTP/1.1 200 OK\r\nX-Long: " + std::string(300, 'y') + "\r\n\r\n"), ""},
      {"204", {"HTTP/1.1 204 No Content\r\n\r\n"}, REFUSED + "HTTP/1.1 204 No Content"},
      {"407", {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"},
       REFUSED + "HTTP/1.1 407 Proxy Authentication Required"},
      {"four-digit status", {"HTTP/1.1 2000 OK\r\n\r\n"}, REFUSED + "HTTP/1.1 2000 OK"},
      {"status glued to a letter", {"HTTP/1.1 200OK\r\n\r\n"}, REFUSED + "HTTP/1.1 200OK"},
      {"status glued to an underscore", {"HTTP/1.1 200_\r\n\r\n"}, REFUSED + "HTTP/1.1 200_"},
      {"two-digit major version", {"HTTP/11 200 OK\r\n\r\n"}, REFUSED + "HTTP/11 200 OK"},
      {"no space before the status", {"HTTP/1.1200 OK\r\n\r\n"}, REFUSED + "HTTP/1.1200 OK"},
      {"not a status line", {"garbage\r\n\r\n"}, REFUSED + "garbage"},
      {"empty reply header", {"\r\n\r\n"}, REFUSED},
      {"Latin-1 reason", {"HTTP/1.1 403 Verboten \xE9\r\n\r\n"}, REFUSED + "HTTP/1.1 403 Verboten é"},
      {"closed before the end", {"HTTP/1.1 200 OK\r\n"}, "Корпоративный proxy закрыл соединение, не ответив на CONNECT",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    asio::io_context io;
    FakeProxy proxy(io, ProxyScript{c.reply, "", c.closeAfter});
    OutboundOptions options = viaProxy(proxy.port());
    options.proxy.username = "user";
    options.proxy.password = "pass";
    OutboundResult result = connect(io, options);
    EXPECT_EQ(proxy.request(), buildProxyConnectRequest("target.example", 443, options.proxy));
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.stream != nullptr, c.error.empty());
  }
}

TEST(ProxyReply, HeaderSizeBound) {
  const std::string end = "\r\n\r\n";
  const std::string line = "HTTP/1.1 200 OK\r\nX-Fill: ";
  struct Case {
    const char* label;
    std::string reply;
    std::string error;
  } cases[] = {
      {"exactly 65,536 bytes with its end", line + std::string(MAX_PROXY_HEADER_BYTES - line.size() - 4, 'f') + end,
       ""},
      {"65,537 bytes without an end", std::string(MAX_PROXY_HEADER_BYTES + 1, 'h'), TOO_LARGE},
      {"65,537 bytes ending with the end", line + std::string(MAX_PROXY_HEADER_BYTES - line.size() - 3, 'f') + end,
       TOO_LARGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    asio::io_context io;
    FakeProxy proxy(io, ProxyScript{{c.reply}, "", false});
    EXPECT_EQ(connect(io, viaProxy(proxy.port())).error, c.error);
  }
}

TEST(ProxyReply, TargetBytesInTheReplysChunkComeFirst) {
  asio::io_context io;
  FakeProxy proxy(io, ProxyScript{{"HTTP/1.1 200 OK\r\n\r\nEARLY"}, "LATER", false});
  OutboundResult result = connect(io, viaProxy(proxy.port()));
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(test::runAwaitable(io, readBytes(*result.stream, 10)), "EARLYLATER");
}

TEST(ProxyReply, SilentProxyTimesOutAndCancellationEndsTheAttempt) {
  asio::io_context io;
  FakeProxy proxy(io, ProxyScript{{}, "", false});
  OutboundOptions options = viaProxy(proxy.port());
  options.proxyReplyTimeout = 300ms;
  EXPECT_EQ(connect(io, options).error, "Ошибка корпоративного proxy: Connection timed out");

  // A stopping channel cancels its attempt instead of waiting for the limit.
  options.proxyReplyTimeout = PROXY_REPLY_TIMEOUT;
  asio::cancellation_signal stop;
  std::optional<OutboundResult> result;
  asio::co_spawn(io, connectOutbound(options),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, OutboundResult r) {
                   result = std::move(r);
                 }));
  test::runUntil(io, [] { return false; }, 100ms);
  stop.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(test::runUntil(io, [&] { return result.has_value(); }, 2s));
  EXPECT_FALSE(*result);
  EXPECT_EQ(result->error, "Ошибка корпоративного proxy: Operation canceled");
}

// ---- direct connections -----------------------------------------------------------

TEST(DirectConnection, EmptyProxyHostConnectsDirectlyWithKeepAlive) {
  asio::io_context io;
  std::string received;
  test::TestServer target(io, [&](tcp::socket s) -> asio::awaitable<void> {
    auto stream = makeTcpStream(std::move(s));
    co_await stream->writeAll("hello");
    received = co_await readBytes(*stream, 4);
  });
  OutboundOptions options;
  options.host = "127.0.0.1";
  options.port = static_cast<std::uint16_t>(target.port());
  options.proxy.port = 3128;  // ignored without a host
  options.proxy.username = "user";
  OutboundResult result = connect(io, options);
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(test::runAwaitable(io, readBytes(*result.stream, 5)), "hello");
  test::runAwaitable(io, result.stream->writeAll("ping"));
  ASSERT_TRUE(test::runUntil(io, [&] { return received == "ping"; }));

  const int fd = result.stream->lowestSocket().native_handle();
  struct Option {
    const char* label;
    int level, name, value;  // -1: any non-zero value (a switch)
  } expected[] = {
      {"keep-alive", SOL_SOCKET, SO_KEEPALIVE, -1},
      {"idle seconds", IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE_S},
      {"probe interval", IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL_S},
      {"probes", IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_PROBES},
      {"no delay", IPPROTO_TCP, TCP_NODELAY, -1},
  };
  for (const auto& o : expected) {
    SCOPED_TRACE(o.label);
    int value = 0;
    socklen_t len = sizeof value;
    ASSERT_EQ(getsockopt(fd, o.level, o.name, &value, &len), 0);
    if (o.value == -1) EXPECT_NE(value, 0);
    else EXPECT_EQ(value, o.value);
  }
}

TEST(DirectConnection, FailuresCarryThePlatformsMessage) {
  asio::io_context io;
  const int closedPort = test::freePort();
  OutboundOptions refused;
  refused.host = "127.0.0.1";
  refused.port = static_cast<std::uint16_t>(closedPort);
  EXPECT_EQ(connect(io, refused).error, "Connection refused");
  EXPECT_EQ(connect(io, viaProxy(closedPort)).error, "Connection refused");

  // A peer that accepts but never speaks TLS.
  test::TestServer silent(io, [](tcp::socket s) -> asio::awaitable<void> {
    co_await sleepFor(5s);
    (void)s;
  });
  OutboundOptions tls;
  tls.host = "127.0.0.1";
  tls.port = static_cast<std::uint16_t>(silent.port());
  tls.tls = true;
  tls.tlsHandshakeTimeout = 300ms;
  EXPECT_EQ(connect(io, tls).error, "Connection timed out");
}

// ---- a real proxy --------------------------------------------------------------------

// A WebSocket server end that echoes each message back, over TLS with
// `tls` when given; `closes` counts the close events it saw.
std::unique_ptr<test::TestServer> echoWebSocketServer(asio::io_context& io, asio::ssl::context* tls = nullptr,
                                                      std::vector<std::string>* closes = nullptr) {
  return std::make_unique<test::TestServer>(io, [tls, closes](tcp::socket s) -> asio::awaitable<void> {
    auto stream = makeTcpStream(std::move(s));
    if (tls) {
      auto [ec, secured] = co_await tlsServerHandshake(std::move(stream), *tls);
      if (ec) co_return;
      stream = std::move(secured);
    }
    auto accepted = co_await acceptServerHandshake(*stream);
    if (accepted.error) co_return;
    auto conn = WebSocketConnection::make(std::move(stream), WebSocketConnection::Role::server);
    std::weak_ptr<WebSocketConnection> weak = conn;
    WebSocketConnection::Handlers handlers;
    handlers.onMessage = [weak](std::string data, bool) {
      if (auto c = weak.lock()) c->send("echo:" + data);
    };
    handlers.onClose = [closes](int code, std::string reason) {
      if (closes) closes->push_back(std::to_string(code) + ":" + reason);
    };
    conn->setHandlers(std::move(handlers));
    conn->start();
  });
}

// Connects with `options`, runs the handshake and one echoed message.
std::string echoThrough(asio::io_context& io, const OutboundOptions& options) {
  return test::runAwaitable(io, [&]() -> asio::awaitable<std::string> {
    auto result = co_await connectOutbound(options);
    if (!result) co_return "error: " + result.error;
    auto handshake = co_await performClientHandshake(
        *result.stream, options.host + ":" + std::to_string(options.port), "/wss/data");
    if (handshake.outcome != ClientHandshakeResult::Outcome::accepted) co_return "handshake: " + handshake.firstLine;
    auto conn = WebSocketConnection::make(std::move(result.stream), WebSocketConnection::Role::client);
    std::string reply;
    WebSocketConnection::Handlers handlers;
    handlers.onMessage = [&](std::string data, bool) { reply = std::move(data); };
    conn->setHandlers(std::move(handlers));
    conn->start();
    conn->send("через proxy");
    for (int i = 0; i < 500 && reply.empty(); ++i) co_await sleepFor(10ms);
    conn->close(1000, "client stop");
    co_return reply;
  }());
}

TEST(DirectConnection, WebSocketOverTlsEndsWithTheCloseHandshake) {
  asio::io_context io;
  const test::TestPki pki = test::makePki({"localhost"});
  auto context = test::serverContext(pki);
  std::vector<std::string> closes;
  auto server = echoWebSocketServer(io, context.get(), &closes);
  OutboundOptions options;
  options.host = "localhost";
  options.port = static_cast<std::uint16_t>(server->port());
  options.tls = true;
  options.extraCaPem = pki.caPem;
  EXPECT_EQ(echoThrough(io, options), "echo:через proxy");
  // The server end reads our close frame through TLS: code 1000, reason not read.
  ASSERT_TRUE(test::runUntil(io, [&] { return !closes.empty(); }, 5s));
  EXPECT_EQ(closes, std::vector<std::string>{"1000:"});
}

TEST(RealProxy, TunnelsAWebSocketWithAndWithoutBasicAuthorisation) {
  asio::io_context io;
  auto target = echoWebSocketServer(io);
  const auto targetPort = static_cast<std::uint16_t>(target->port());
  test::Tinyproxy openProxy;
  test::Tinyproxy guarded("alice", "s3cret-pw");
  struct Case {
    const char* label;
    int proxyPort;
    std::string user, password;
    std::string expected;  // the echo, or the start of the error
  } cases[] = {
      {"open proxy", openProxy.port(), "", "", "echo:через proxy"},
      {"credentials accepted", guarded.port(), "alice", "s3cret-pw", "echo:через proxy"},
      {"wrong password", guarded.port(), "alice", "wrong-pw", "error: " + REFUSED + "HTTP/1.0 401 "},
      {"no credentials", guarded.port(), "", "", "error: " + REFUSED + "HTTP/1.0 407 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OutboundOptions options = viaProxy(c.proxyPort, "127.0.0.1", targetPort);
    options.proxy.username = c.user;
    options.proxy.password = c.password;
    const std::string got = echoThrough(io, options);
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
    EXPECT_EQ(got.find("pw"), std::string::npos) << "no password in any message";
  }
}

TEST(RealProxy, TlsToTheProxyAndTlsToTheTargetInsideIt) {
  asio::io_context io;
  const test::TestPki proxyPki = test::makePki({"localhost"});
  const test::TestPki targetPki = test::makePki({"127.0.0.1"});
  const test::TestPki otherNamePki = test::makePki({"target.test"});
  std::vector<std::string> proxyNames, targetNames;  // SNI each end received
  auto proxyContext = test::serverContext(proxyPki, &proxyNames);
  auto targetContext = test::serverContext(targetPki, &targetNames);
  auto otherContext = test::serverContext(otherNamePki);

  // Plain tinyproxy behind a TLS front, as a corporate HTTPS proxy.
  test::Tinyproxy tinyproxy;
  auto front = test::makeTlsRelay(io, *proxyContext, tinyproxy.port());
  // TLS targets that echo the first bytes they read.
  auto tlsEcho = [&io](asio::ssl::context& context) {
    return std::make_unique<test::TestServer>(io, [&context](tcp::socket s) -> asio::awaitable<void> {
      auto [ec, stream] = co_await tlsServerHandshake(makeTcpStream(std::move(s)), context);
      if (ec) co_return;
      std::string got = co_await readBytes(*stream, 4);
      const std::string reply = "tls:" + got;
      co_await stream->writeAll(reply);
    });
  };
  auto target = tlsEcho(*targetContext);
  auto otherTarget = tlsEcho(*otherContext);

  const std::string bothCas = proxyPki.caPem + targetPki.caPem;
  struct Case {
    const char* label;
    bool proxyVerify;
    bool targetVerify;
    std::string cas;
    int targetPort;
    std::string expected;  // reply, or the start of the error
  } cases[] = {
      {"both verified", true, true, bothCas, target->port(), "tls:ping"},
      {"both unverified, no roots", false, false, "", target->port(), "tls:ping"},
      {"proxy unknown root", true, false, targetPki.caPem, target->port(), "certificate verify failed"},
      {"target unknown root", true, true, proxyPki.caPem, target->port(), "certificate verify failed"},
      {"target name mismatch", true, true, proxyPki.caPem + otherNamePki.caPem, otherTarget->port(),
       "certificate verify failed"},
      {"target name mismatch, unverified", true, false, proxyPki.caPem, otherTarget->port(), "tls:ping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OutboundOptions options;
    options.host = "127.0.0.1";
    options.port = static_cast<std::uint16_t>(c.targetPort);
    options.tls = true;
    options.rejectUnauthorized = c.targetVerify;
    options.proxy.host = "localhost";  // verified by name, sent as SNI
    options.proxy.port = front->port();
    options.proxy.tls = true;
    options.proxy.rejectUnauthorized = c.proxyVerify;
    options.extraCaPem = c.cas;
    const std::string got = test::runAwaitable(io, [&]() -> asio::awaitable<std::string> {
      auto result = co_await connectOutbound(options);
      if (!result) co_return result.error;
      co_await result.stream->writeAll("ping");
      std::string reply = co_await readBytes(*result.stream, 8);
      co_return reply;
    }());
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
  // Each layer has its own server name: the proxy's host name; none for an address.
  EXPECT_EQ(proxyNames, std::vector<std::string>(std::size(cases), "localhost"));
  ASSERT_FALSE(targetNames.empty());
  EXPECT_EQ(targetNames, std::vector<std::string>(targetNames.size(), ""));
}

}  // namespace
}  // namespace pyxa::node
