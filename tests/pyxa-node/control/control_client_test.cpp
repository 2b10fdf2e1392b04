#include "pyxa-node/control/control_client.hpp"

#include "common/json_text.hpp"
#include "pyxa-node/runtime_state.hpp"
#include "pyxa-node/net/ws_connection.hpp"
#include "pyxa-node/net/ws_handshake.hpp"
#include "tests/pyxa-node/support/net_support.hpp"
#include "tests/support/test_env.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <sstream>

namespace asio = boost::asio;
namespace json = boost::json;
using namespace pyxa::node;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

TEST(SchemaVersion, ReadsNumbersAndNumericTexts) {
  struct Case {
    const char* label;
    const char* value;  // JSON
    std::optional<double> expected;
  } cases[] = {
      {"integer", "42", 42}, {"fraction", "4.5", 4.5},   {"numeric text", R"("42")", 42},
      {"text with blanks", R"(" 7 ")", 7}, {"empty text", R"("")", std::nullopt},
      {"text with letters", R"("4a")", std::nullopt}, {"null", "null", std::nullopt},
      {"boolean", "true", std::nullopt}, {"infinity text", R"("inf")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(readSchemaVersion(json::parse(c.value)), c.expected);
  }
}

// A Pyxa Control peer on a real socket: answers the handshake per `mode`,
// records the frames it receives and sends what the test asks for.
class ControlChannel : public ::testing::Test {
 protected:
  enum class Mode { websocket, reject, silent, raw };  // raw: handshake answered, then bytes by hand

  ControlChannel() {
    log_ = std::make_shared<Logger>(dir_ / "node.log", LOG_DEFAULT_MAX_BYTES, &out_, &err_);
    settings_.baseDir = dir_.path();
    settings_.values = {{"controlHost", "127.0.0.1"},
                        {"nodeSecret", "the-node-secret-value"},
                        {"nodeVersion", "1.0.0"},
                        {"heartbeatIntervalMs", 200}};
  }
  ~ControlChannel() override {
    if (client_) client_->stop();
    for (auto& c : peers_) c->abort();
    io_.poll();
  }

  void startPeer(Mode mode) {
    mode_ = mode;
    server_ = std::make_unique<pyxa::test::TestServer>(io_, [this](tcp::socket s) { return serve(std::move(s)); });
    settings_.values["controlPort"] = server_->port();
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto stream = makeTcpStream(std::move(socket));
    if (mode_ == Mode::silent) {
      silentStreams_.push_back(std::move(stream));
      co_return;
    }
    if (mode_ == Mode::reject) {
      char buf[4096];
      co_await stream->readSome(asio::buffer(buf));
      co_await stream->writeAll("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      stream->close();
      co_return;
    }
    auto handshake = co_await acceptServerHandshake(*stream);
    if (handshake.error) co_return;
    paths_.push_back(handshake.request.target);
    if (mode_ == Mode::raw) {
      silentStreams_.push_back(std::move(stream));
      co_return;
    }
    auto conn = WebSocketConnection::make(std::move(stream), WebSocketConnection::Role::server);
    WebSocketConnection::Handlers h;
    h.onMessage = [this](std::string data, bool) {
      frames_.push_back(json::parse(data).as_object());
      texts_.push_back(data);
      if (ackHeartbeats_ && frames_.back().at("type") == "heartbeat")
        peers_.back()->send(R"({"type":"heartbeat_ack"})");
    };
    h.onClose = [this](int code, std::string) { closeCodes_.push_back(code); };
    conn->setHandlers(std::move(h));
    peers_.push_back(conn);
    conn->start();
  }

  std::shared_ptr<PyxaNodeClient> makeClient() {
    ChannelTuning tuning;
    tuning.reconnectSpread = 0;  // the waits as scheduled, for the lines that show them
    client_ = PyxaNodeClient::create(io_.get_executor(), settings_, state_, log_, tuning);
    return client_;
  }
  int count(const std::string& type) const {
    int n = 0;
    for (const auto& f : frames_) n += f.at("type") == json::value(type);
    return n;
  }
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return pyxa::test::runUntil(io_, done, timeout);
  }
  void runFor(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    runUntil([&] { return std::chrono::steady_clock::now() >= until; }, d + 1s);
  }

  asio::io_context io_;
  pyxa::test::TempDir dir_;
  std::ostringstream out_, err_;
  std::shared_ptr<Logger> log_;
  NodeSettings settings_;
  std::shared_ptr<RuntimeState> state_ = std::make_shared<RuntimeState>();
  std::shared_ptr<PyxaNodeClient> client_;
  Mode mode_ = Mode::websocket;
  bool ackHeartbeats_ = true;
  std::unique_ptr<pyxa::test::TestServer> server_;
  std::vector<std::shared_ptr<WebSocketConnection>> peers_;
  std::vector<std::unique_ptr<ByteStream>> silentStreams_;
  std::vector<json::object> frames_;
  std::vector<std::string> texts_;  // the frames as they came
  std::vector<std::string> paths_;
  std::vector<int> closeCodes_;
};

TEST_F(ControlChannel, StartWithoutSecretOpensNothing) {
  startPeer(Mode::websocket);
  settings_.values["nodeSecret"] = "";
  auto client = makeClient();
  try {
    client->start();
    FAIL() << "start did not refuse";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), NO_SECRET_MESSAGE);
  }
  runFor(300ms);
  EXPECT_EQ(server_->accepted(), 0);
  EXPECT_FALSE(client->isConnected());
}

TEST_F(ControlChannel, HelloAckStateAndHeartbeat) {
  startPeer(Mode::websocket);
  std::vector<std::string> hookCalls;
  state_->onDataToken = [&](const std::string& t) { hookCalls.push_back(t); };
  state_->localTlsExpiresAt = "2027-01-01T00:00:00.000Z";
  auto client = makeClient();
  client->start();
  ASSERT_TRUE(runUntil([&] { return count("hello") == 1; }));
  EXPECT_EQ(paths_.at(0), "/wss/control");
  EXPECT_TRUE(client->isConnected());
  const json::object& hello = frames_.at(0);
  EXPECT_EQ(hello.at("secret"), "the-node-secret-value");
  EXPECT_EQ(hello.at("localTlsExpiresAt"), "2027-01-01T00:00:00.000Z");
  EXPECT_EQ(hello.at("localInsecureHttp"), false);
  EXPECT_TRUE(hello.at("dbConnected").is_null());

  // No heartbeat before the hello is acknowledged.
  runFor(500ms);
  EXPECT_EQ(count("heartbeat"), 0);

  // A heartbeat_ack before any heartbeat measures nothing.
  peers_[0]->send(R"({"type":"heartbeat_ack","dataToken":"early"})");
  runFor(100ms);
  EXPECT_FALSE(client->lastLatencyMs().has_value());
  EXPECT_EQ(hookCalls, std::vector<std::string>{"early"});

  peers_[0]->send(R"({"type":"hello_ack","factoryCode":"TEST","dataToken":"tok-1","forceShiftUntil":"2030-01-01T00:00:00Z"})");
  ASSERT_TRUE(runUntil([&] { return count("heartbeat") >= 2; }));
  EXPECT_EQ(out_.str().find("Pyxa Node: подключён — завод TEST\n") != std::string::npos, true) << out_.str();
  EXPECT_EQ(state_->dataToken.value_or(""), "tok-1");
  EXPECT_EQ(state_->forceShiftUntil, "2030-01-01T00:00:00Z");
  EXPECT_EQ(hookCalls, (std::vector<std::string>{"early", "tok-1"}));
  EXPECT_TRUE(client->lastLatencyMs().has_value());
  const json::object* last = &frames_.back();
  EXPECT_FALSE(last->contains("secret"));
  EXPECT_FALSE(last->at("latencyMs").is_null());

  // control_state: the window ends, the same token does not call the hook.
  peers_[0]->send(R"({"type":"control_state","forceShiftUntil":null,"dataToken":"tok-1"})");
  runFor(100ms);
  EXPECT_TRUE(state_->forceShiftUntil.is_null());
  EXPECT_EQ(hookCalls.size(), 2u);

  // A second hello_ack restarts the heartbeat: still one beat per interval.
  peers_[0]->send(R"({"type":"hello_ack","factoryCode":"TEST"})");
  peers_[0]->send(R"({"type":"hello_ack","factoryCode":"TEST"})");
  runFor(100ms);
  const int before = count("heartbeat");
  runFor(1000ms);
  const int beats = count("heartbeat") - before;
  EXPECT_GE(beats, 3);
  EXPECT_LE(beats, 6);  // a second timer would double this
  EXPECT_EQ(state_->dataToken.value_or(""), "tok-1");  // a frame without the key keeps it

  // Stop: close with 1000, no reconnect afterwards.
  client->stop();
  ASSERT_TRUE(runUntil([&] { return !closeCodes_.empty(); }));
  EXPECT_EQ(closeCodes_[0], 1000);
  runFor(300ms);
  EXPECT_EQ(out_.str().find("повтор подключения"), std::string::npos) << out_.str();
  EXPECT_EQ(server_->accepted(), 1);
}

// Peers read numbers as a script writes them: 2.5, never 2.5E0.
TEST_F(ControlChannel, FractionalNumbersGoOutAsPlainDecimals) {
  startPeer(Mode::websocket);
  settings_.values["schemaVersion"] = 2.5;
  settings_.values["nodeDbVersion"] = 0.125;
  auto client = makeClient();
  client->start();
  ASSERT_TRUE(runUntil([&] { return count("hello") == 1; }));
  const std::string& hello = texts_.at(0);
  EXPECT_NE(hello.find(R"("nodeDbVersion":0.125,"schemaVersion":2.5,)"), std::string::npos) << hello;
  EXPECT_FALSE(std::regex_search(hello, std::regex("[0-9][eE][-+]?[0-9]"))) << hello;
}

TEST_F(ControlChannel, JunkFramesChangeNothing) {
  startPeer(Mode::websocket);
  auto client = makeClient();
  client->start();
  ASSERT_TRUE(runUntil([&] { return count("hello") == 1; }));
  peers_[0]->send(R"({"type":"hello_ack","factoryCode":"F","dataToken":"t0"})");
  runFor(100ms);
  const std::string outBefore = out_.str(), errBefore = err_.str();
  for (const char* junk : {"not json", "", "[1,2]", R"("text")", R"({"type":null,"dataToken":"x"})",
                           R"({"type":7,"dataToken":"x"})", R"({"type":"HELLO_ACK","dataToken":"x"})",
                           R"({"type":"unknown","dataToken":"x","forceShiftUntil":"2030-01-01"})"}) {
    SCOPED_TRACE(junk);
    peers_[0]->send(junk);
    runFor(30ms);
    EXPECT_EQ(state_->dataToken.value_or(""), "t0");
    EXPECT_TRUE(state_->forceShiftUntil.is_null());
  }
  EXPECT_EQ(out_.str(), outBefore);
  EXPECT_EQ(err_.str(), errBefore);
  EXPECT_TRUE(client->isConnected());
}

// Valid frames nested deeper than a JSON parser's usual default of 32 are
// handled; only one past the parsing limit is ignored as unreadable.
TEST_F(ControlChannel, DeepFramesAreHandled) {
  startPeer(Mode::websocket);
  auto client = makeClient();
  client->start();
  ASSERT_TRUE(runUntil([&] { return count("hello") == 1; }));
  struct Case {
    const char* label;
    std::size_t depth;  // of the extra member, the frame itself being one level more
    bool handled;
  } cases[] = {
      {"40 levels", 40, true},
      {"up to the limit", pyxa::json_text::MAX_JSON_DEPTH - 1, true},
      {"past the limit", pyxa::json_text::MAX_JSON_DEPTH, false},
  };
  int token = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string sent = "deep-" + std::to_string(++token);
    peers_[0]->send(R"({"type":"control_state","dataToken":")" + sent + R"(","x":)" + std::string(c.depth, '[') +
                    std::string(c.depth, ']') + "}");
    auto applied = [&] { return state_->dataToken.value_or("") == sent; };
    if (c.handled) {
      EXPECT_TRUE(runUntil(applied, 5s));
    } else {
      runFor(300ms);
      EXPECT_FALSE(applied());
    }
  }
  EXPECT_TRUE(client->isConnected());
}

TEST_F(ControlChannel, RejectedHandshakeIsLoggedAndRetried) {
  startPeer(Mode::reject);
  auto client = makeClient();
  client->start();
  ASSERT_TRUE(runUntil([&] { return out_.str().find("повтор подключения через 3 с") != std::string::npos; }));
  EXPECT_NE(err_.str().find("Pyxa Node: рукопожатие отклонено сервером (HTTP/1.1 403 Forbidden)\n"),
            std::string::npos)
      << err_.str();
  EXPECT_EQ(client->reconnectDelayMs(), 6000);
  EXPECT_FALSE(client->isConnected());
}

TEST_F(ControlChannel, ClosedConnectionReconnectsAfterThreeSeconds) {
  startPeer(Mode::websocket);
  auto client = makeClient();
  client->start();
  ASSERT_TRUE(runUntil([&] { return count("hello") == 1; }));
  peers_[0]->send(R"({"type":"hello_ack","factoryCode":"F"})");
  runFor(50ms);
  const auto cut = std::chrono::steady_clock::now();
  peers_[0]->close(1001, "going away");
  ASSERT_TRUE(runUntil([&] { return count("hello") == 2; }, 6s));
  const auto waited = std::chrono::steady_clock::now() - cut;
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 4500ms);
  EXPECT_NE(out_.str().find("Pyxa Node: повтор подключения через 3 с\n"), std::string::npos);
  EXPECT_EQ(client->reconnectDelayMs(), 3000);  // reset by the successful handshake
  // The hello of the new connection carries a processor reading (not the first of the process).
  EXPECT_FALSE(frames_.back().at("systemLoad").at("cpuPct").is_null());
}

TEST_F(ControlChannel, SlowProbeNeitherBlocksTheLoopNorOutlivesItsConnection) {
  // A "database" that accepts and never answers: each probe waits out the
  // pool's 10 s limit for a connection.
  pyxa::test::TestServer silentDb(io_, [this](tcp::socket s) -> asio::awaitable<void> {
    silentStreams_.push_back(makeTcpStream(std::move(s)));
    co_return;
  });
  settings_.values["database"] = json::object{{"host", "127.0.0.1"}, {"port", silentDb.port()}, {"name", "x"},
                                              {"user", "u"}, {"password", "p"}};
  startPeer(Mode::websocket);
  auto client = makeClient();
  client->start();
  ASSERT_TRUE(runUntil([&] { return peers_.size() == 1; }));
  // The loop keeps handling frames while the hello's probe waits.
  peers_[0]->send(R"({"type":"control_state","dataToken":"during-probe"})");
  ASSERT_TRUE(runUntil([&] { return state_->dataToken.has_value(); }, 2s));
  EXPECT_EQ(*state_->dataToken, "during-probe");
  // The connection goes before the probe ends: its hello is dropped.
  peers_[0]->close(1000, "bye");
  ASSERT_TRUE(runUntil([&] { return peers_.size() == 2; }, 6s));  // reconnected after 3 s
  ASSERT_TRUE(runUntil([&] { return count("hello") == 1; }, 15s));
  // The first probe ended around 10 s, the second one's wait for the single
  // connection later: whichever came first, only one hello may arrive.
  runFor(3500ms);
  EXPECT_EQ(frames_.size(), 1u);
  // The one hello came on the second connection, and the probe counted as failed.
  EXPECT_EQ(frames_[0].at("dbConnected"), false);
}

TEST_F(ControlChannel, PortThatCannotBeDialledFailsTheAttempt) {
  struct Case {
    const char* label;
    json::value port;
    const char* shown;
  } cases[] = {
      {"not a number", std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {"out of range", 70000, "70000"},
      {"out of range as text", "112637", "112637"},
      {"fraction", 4000.5, "4000.5"},
      {"text that is no number", "port", "port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    err_.str("");
    out_.str("");
    settings_.values["controlPort"] = c.port;
    auto client = makeClient();
    client->start();
    ASSERT_TRUE(runUntil([&] { return out_.str().find("повтор подключения через 3 с") != std::string::npos; }));
    EXPECT_EQ(err_.str(), std::string("Pyxa Node: не удалось установить соединение — некорректный порт ") + c.shown +
                              "\n");
    client->stop();
  }
}

// A port given as numeric text is read as its number.
TEST_F(ControlChannel, PortAsNumericTextConnects) {
  startPeer(Mode::websocket);
  settings_.values["controlPort"] = " " + std::to_string(server_->port()) + " ";
  auto client = makeClient();
  client->start();
  ASSERT_TRUE(runUntil([&] { return count("hello") == 1; })) << err_.str();
}

TEST_F(ControlChannel, StopWhileTheHandshakeWaitsDestroysTheSocket) {
  startPeer(Mode::silent);
  auto client = makeClient();
  client->start();
  ASSERT_TRUE(runUntil([&] { return silentStreams_.size() == 1; }));
  runFor(100ms);  // the upgrade request is out; no reply comes
  client->stop();
  // The peer sees its socket end, and nothing reconnects.
  char buf[4096];
  bool ended = false;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, n] = co_await silentStreams_[0]->readSome(asio::buffer(buf));
      if (ec) break;
    }
    ended = true;
  }, asio::detached);
  EXPECT_TRUE(runUntil([&] { return ended; }, 5s));
  runFor(3500ms);
  EXPECT_EQ(server_->accepted(), 1);
  EXPECT_EQ(out_.str().find("повтор подключения"), std::string::npos) << out_.str();
}

}  // namespace

TEST_F(ControlChannel, SocketErrorsAreLoggedAsSuchBesidesTheChannelError) {
  const std::string socketLine = "Pyxa Node: ошибка соединения — ";
  const std::string channelLine = "Pyxa Node: ошибка канала — ";
  struct Case {
    const char* label;
    bool reset;  // the peer resets the socket; else it sends a frame over the size limit
  } cases[] = {{"socket reset", true}, {"undecodable frame", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    client_.reset();
    silentStreams_.clear();
    err_.str("");
    startPeer(Mode::raw);
    auto client = makeClient();
    client->start();
    ASSERT_TRUE(runUntil([&] { return silentStreams_.size() == 1 && client->isConnected(); }));
    ByteStream& peer = *silentStreams_[0];
    if (c.reset) {
      peer.lowestSocket().set_option(asio::socket_base::linger(true, 0));
      peer.close();
    } else {
      // A binary frame announcing 2^63-1 bytes.
      static const std::string hugeFrame("\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10);
      asio::co_spawn(io_, peer.writeAll(hugeFrame), asio::detached);
    }
    ASSERT_TRUE(runUntil([&] { return err_.str().find(channelLine) != std::string::npos; })) << err_.str();
    const std::string err = err_.str();
    const auto socketAt = err.find(socketLine);
    if (c.reset) {
      ASSERT_NE(socketAt, std::string::npos) << err;
      EXPECT_LT(socketAt, err.find(channelLine)) << err;  // the socket's line first
    } else {
      EXPECT_EQ(socketAt, std::string::npos) << err;
      EXPECT_NE(err.find(" larger than "), std::string::npos) << err;
    }
    client->stop();
    runFor(50ms);
  }
}

// The channel's messages are small: one over 1 MiB is skipped as it is read,
// the connection and the frames after it carry on.
TEST_F(ControlChannel, AMessageOverOneMebibyteIsSkipped) {
  startPeer(Mode::websocket);
  auto client = makeClient();
  client->start();
  ASSERT_TRUE(runUntil([&] { return count("hello") == 1; }));
  std::string big = R"({"type":"error","message":")";
  big.append(CONTROL_MAX_MESSAGE_BYTES, 'x');
  big += R"("})";
  peers_[0]->send(big);
  peers_[0]->send(R"({"type":"error","message":"after the big one"})");
  ASSERT_TRUE(runUntil([&] { return err_.str().find("after the big one") != std::string::npos; })) << err_.str();
  EXPECT_EQ(err_.str().find("xxxx"), std::string::npos);
  EXPECT_TRUE(client->isConnected());
  EXPECT_EQ(out_.str().find("повтор подключения"), std::string::npos) << out_.str();
}

// Heartbeats that nothing answers do not keep the link: with nothing heard
// for the limit the connection is dropped and made again.
TEST_F(ControlChannel, HeartbeatsWithoutAnyAnswerEndInADeadLink) {
  settings_.values["linkCheckIntervalMs"] = 150;
  settings_.values["linkDeadAfterMs"] = 500;
  startPeer(Mode::raw);
  auto client = makeClient();
  client->start();
  ASSERT_TRUE(runUntil([&] { return silentStreams_.size() == 1 && client->isConnected(); }));
  // The hello is acknowledged by hand; from then on the peer reads nothing and says nothing.
  const std::string helloAck = encodeFrame(R"({"type":"hello_ack","factoryCode":"F"})", {OPCODE::TEXT, true, false});
  asio::co_spawn(io_, silentStreams_[0]->writeAll(helloAck), asio::detached);
  ASSERT_TRUE(runUntil([&] { return out_.str().find("подключён — завод F") != std::string::npos; })) << out_.str();
  const auto acked = std::chrono::steady_clock::now();
  ASSERT_TRUE(runUntil([&] { return err_.str().find("Pyxa Node: Pyxa Control молчит") != std::string::npos; }))
      << err_.str();
  const auto waited = std::chrono::steady_clock::now() - acked;
  EXPECT_GE(waited, 400ms);  // heartbeats at 200 ms went out meanwhile
  EXPECT_LT(waited, 3s);
  EXPECT_NE(err_.str().find(" с — соединение закрыто\n"), std::string::npos) << err_.str();
  // Dropped without a close handshake, and made again after the usual wait.
  ASSERT_TRUE(runUntil([&] { return silentStreams_.size() == 2; })) << out_.str();
  EXPECT_NE(out_.str().find("Pyxa Node: повтор подключения через 3 с"), std::string::npos) << out_.str();
}
