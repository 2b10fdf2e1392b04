// Workstation requests through the built agent's entry door, the data channel
// and pyxa-central to a real HTTP origin, and back.
#include "tests/integration/support/data_link.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <csignal>
#include <functional>

namespace {

using namespace std::chrono_literals;
using pyxa::test::DataLink;

TEST_F(DataLink, AnswersTravelBackWholeAndInAnyOrder) {
  startCentral();
  startNode(nodeConfig());
  ASSERT_TRUE(dataConnected()) << everything();

  // The first request's answer comes last; each workstation still gets its own.
  auto slow = requestLater("GET", "/slow?ms=2000&tag=first");
  std::this_thread::sleep_for(150ms);
  const auto fast = request("GET", "/fast?tag=second");
  EXPECT_EQ(fast.status, 200);
  EXPECT_EQ(fast.body, "tag:second");
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);  // still waiting for its origin
  const auto first = slow.get();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "tag:first");

  // A large body comes as start, chunks and end, and arrives intact.
  const auto big = request("GET", "/big?bytes=3000000");
  ASSERT_EQ(big.status, 200);
  ASSERT_EQ(big.body.size(), 3000000u);
  bool same = true;
  for (std::size_t i = 0; i < big.body.size() && same; ++i) same = static_cast<unsigned char>(big.body[i]) == i % 251;
  EXPECT_TRUE(same);

  // An upload goes out whole and comes back.
  std::string upload(1'500'000, '\0');
  for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>((i * 7) & 0xff);
  const auto echo = request("POST", "/echo", upload);
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, upload);

  // The agent stops on SIGTERM with code 0.
  node_->signal(SIGTERM);
  EXPECT_EQ(node_->waitExit(5s), 0);
}

// Pyxa Control and Pyxa Server behind one address and port, as the installer
// writes them: each channel reaches its own side by its path.
TEST_F(DataLink, BothSidesOnOnePortAreReachedByTheirPaths) {
  dataPort_ = controlPort_;
  startCentral();
  ASSERT_TRUE(central_->waitForOut("data listening on 127.0.0.1:" + std::to_string(controlPort_) + " beside control",
                                   1s))
      << central_->out();
  startNode(nodeConfig());
  ASSERT_TRUE(dataConnected()) << everything();
  EXPECT_EQ(request("GET", "/fast?tag=shared").body, "tag:shared");
  EXPECT_TRUE(central_->waitForOut("control #1 hello accepted", 1s)) << central_->out();

  // A path that neither side serves is upgraded and closed with 1008.
  const std::string reply = pyxa::test::rawExchange(
      controlPort_, false,
      "GET /wss/other HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 101")) << reply;
  EXPECT_NE(reply.find("\x03\xF0unknown path"), std::string::npos) << reply;  // close 1008 with its reason
  EXPECT_TRUE(central_->waitForOut("control/data: connection from", 5s)) << central_->out();
  EXPECT_NE(central_->out().find("to unknown path /wss/other"), std::string::npos) << central_->out();
}

TEST_F(DataLink, OriginConnectionsAreKeptAliveAndReplacedOnceTheOriginDropsThem) {
  startCentral();
  startNode(nodeConfig());
  ASSERT_TRUE(dataConnected()) << everything();

  // One request after another: pyxa-central asks the origin on the same connection.
  const auto first = request("GET", "/peer");
  const auto second = request("GET", "/peer?drop=1");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(second.body, first.body);
  // The origin has closed that connection without a word: the next request
  // still gets its answer, on a new connection.
  std::this_thread::sleep_for(200ms);
  const auto third = request("GET", "/peer");
  EXPECT_EQ(third.status, 200) << third.body;
  EXPECT_TRUE(third.body.starts_with("port:")) << third.body;
  EXPECT_NE(third.body, first.body);
}

TEST_F(DataLink, LossMidStreamCutsTheStreamAndAnswersTheWaiting) {
  startCentral();
  startNode(nodeConfig());
  ASSERT_TRUE(dataConnected()) << everything();

  auto trickle = requestLater("GET", "/trickle?pieces=100&ms=100");
  auto waiting = requestLater("GET", "/slow?ms=5000&tag=w");
  std::this_thread::sleep_for(700ms);  // the stream has begun, the slow answer not
  central_->send("data drop");

  const auto waited = waiting.get();
  EXPECT_EQ(waited.status, 502);
  EXPECT_EQ(waited.body, "Pyxa Node: связь с Pyxa Server оборвалась");
  const auto cut = trickle.get();
  EXPECT_EQ(cut.status, 200);
  EXPECT_FALSE(cut.error.empty());  // the chunked body never ended
  EXPECT_LT(cut.body.size(), 100'000u);

  // The channel comes back by itself and forwarding goes on.
  ASSERT_TRUE(dataConnected(2)) << everything();
  EXPECT_EQ(request("GET", "/fast?tag=again").body, "tag:again");
}

TEST_F(DataLink, DatabaseFramesWithoutADatabaseAreAnswered) {
  startCentral();
  startNode(nodeConfig());
  ASSERT_TRUE(dataConnected()) << everything();
  central_->send("data query SELECT 1");
  ASSERT_TRUE(central_->waitForOut("узел не настроен на доступ к локальной базе", 5s)) << everything();
}

TEST_F(DataLink, EntryDoorStartFailuresEndTheAgentWithCodeOne) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  struct Case {
    const char* label;
    std::function<void(boost::json::object&)> change;
    const char* expectedErr;
  } cases[] = {
      {"no TLS settings", [](boost::json::object& c) { c.erase("localTls"); },
       "Pyxa Node: не удалось запуститься — HTTPS для рабочих мест включён по умолчанию: задайте localTls.pfxPath"},
      {"the text \"true\" is not the switch",
       [](boost::json::object& c) {
         c.erase("localTls");
         c["localAllowInsecureHttp"] = "true";
       },
       "HTTPS для рабочих мест включён по умолчанию"},
      {"port taken", [&](boost::json::object& c) { c["localHttpPort"] = taken.local_endpoint().port(); },
       "Pyxa Node: не удалось запуститься — входная дверь не открылась на 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    boost::json::object config = nodeConfig();
    c.change(config);
    startNode(config);
    EXPECT_EQ(node_->waitExit(10s), 1);
    EXPECT_NE(node_->err().find(c.expectedErr), std::string::npos) << node_->err();
    EXPECT_NE(node_->out().find("PYXA NODE ЗАПУЩЕН"), std::string::npos);
  }
}

}  // namespace
