// The link check end to end: the built agent and pyxa-central with a relay of
// the tests' own between them that goes silent with every socket open, and
// comes back, directly and through tinyproxy; and a slow but moving link
// that carries large bodies without ever being taken for dead.
#include "tests/integration/support/data_link.hpp"
#include "tests/pyxa-node/support/link_relay.hpp"
#include "tests/pyxa-node/support/net_support.hpp"

#include <thread>

namespace {

using namespace std::chrono_literals;
using pyxa::test::DataLink;
using pyxa::test::HttpReply;
using pyxa::test::LinkRelay;
using pyxa::test::Program;
using Clock = std::chrono::steady_clock;

constexpr const char* DATA_DEAD_LINE = "Pyxa Node (данные): Pyxa Server молчит ";
constexpr const char* CONTROL_DEAD_LINE = "Pyxa Node: Pyxa Control молчит ";
constexpr const char* CHANNEL_LOSS_TEXT = "Pyxa Node: связь с Pyxa Server оборвалась";

class LinkCheck : public DataLink {
 protected:
  // Short settings: a ping after `checkMs` of silence, dead after `deadMs`.
  boost::json::object linkConfig(int dataPort, int controlPort, int checkMs = 300, int deadMs = 1000) const {
    boost::json::object config = nodeConfig();
    config["dataPort"] = dataPort;
    config["controlPort"] = controlPort;
    config["linkCheckIntervalMs"] = checkMs;
    config["linkDeadAfterMs"] = deadMs;
    return config;
  }
  static double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
  }
};

// Freezing the data channel's path: found dead within the limit, the waiting
// request answered at once, the door sends workstations to the shift service
// once the threshold has passed since the last byte; after the resume the
// channel comes back and forwarding resumes (no local database: no queue to wait for).
TEST_F(LinkCheck, AFrozenDataPathIsFoundDeadAndTheDoorSwitchesToTheShiftService) {
  struct Case {
    const char* label;
    bool proxy;
  } cases[] = {{"direct", false}, {"through tinyproxy", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    node_.reset();
    // The last case's output goes, so none of it is read as this one's.
    std::filesystem::remove(dir_ / "node.out");
    std::filesystem::remove(dir_ / "node.err");
    startCentral();
    std::unique_ptr<pyxa::test::Tinyproxy> proxy;
    if (c.proxy) proxy = std::make_unique<pyxa::test::Tinyproxy>();
    LinkRelay relay(dataPort_);
    // Dead after 2 s, the switch 3 s after the last byte: counted from the
    // verdict instead, it would come no sooner than 5 s after the freeze.
    boost::json::object config = linkConfig(relay.port(), controlPort_, 500, 2000);
    config["shiftAddress"] = "https://127.0.0.1:3200";
    config["shiftSwitchThresholdMs"] = 3000;
    if (proxy) config["proxy"] = boost::json::object{{"host", "127.0.0.1"}, {"port", proxy->port()}};
    startNode(config);
    ASSERT_TRUE(dataConnected()) << everything();
    ASSERT_EQ(request("GET", "/fast?tag=before").body, "tag:before");

    // Idle for more than twice the limit: pyxa-central answers the pings, nothing is lost.
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(Program::count(node_->err(), "молчит"), 0) << everything();
    EXPECT_EQ(request("GET", "/fast?tag=idle").body, "tag:idle");

    // A request waits at the origin while the path freezes.
    auto waiting = requestLater("GET", "/slow?ms=8000&tag=w");
    std::this_thread::sleep_for(300ms);
    relay.freeze();
    const auto frozen = Clock::now();
    const HttpReply lost = waiting.get();
    const double answeredAfter = secondsSince(frozen);
    EXPECT_EQ(lost.status, 502) << lost.body << everything();
    EXPECT_NE(lost.body.find(CHANNEL_LOSS_TEXT), std::string::npos) << lost.body;
    ASSERT_TRUE(node_->waitForErr(DATA_DEAD_LINE, 1s)) << everything();
    EXPECT_NE(node_->err().find(" с — соединение закрыто"), std::string::npos) << node_->err();
    // The limit from the last pong, which came up to a check interval before the freeze.
    EXPECT_GE(answeredAfter, 1.2);
    EXPECT_LT(answeredAfter, 3.5);  // the limit, a look's delay and a busy machine
    // Nothing else died: the control channel goes straight to pyxa-central.
    EXPECT_EQ(Program::count(node_->err(), CONTROL_DEAD_LINE), 0) << everything();

    // The outage counts from the last byte: the redirect comes about the
    // threshold after the freeze, not the threshold after the verdict.
    double redirectedAfter = 0;
    for (int i = 0; i < 100 && redirectedAfter == 0; ++i) {
      const HttpReply r = request("GET", "/orders/17?id=5");
      if (r.status == 302) {
        redirectedAfter = secondsSince(frozen);
        EXPECT_EQ(r.header("location"), "https://127.0.0.1:3200/?id=5");
      } else {
        EXPECT_EQ(r.status, 502) << r.body;
        std::this_thread::sleep_for(50ms);
      }
    }
    EXPECT_GE(redirectedAfter, 2.2) << everything();
    EXPECT_LT(redirectedAfter, 4.4) << "counted from the verdict, not from the last byte?\n" << everything();

    // Resume: the channel comes back and forwarding resumes.
    relay.resume();
    const auto resumed = Clock::now();
    ASSERT_TRUE(dataConnected(2, 30s)) << everything();
    HttpReply back;
    for (int i = 0; i < 200 && back.status != 200; ++i) {
      back = request("GET", "/fast?tag=after");
      if (back.status != 200) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(back.body, "tag:after");
    EXPECT_LT(secondsSince(resumed), 20.0);
    node_.reset();
  }
}

// Freezing only the control channel's path: it is found dead and made again;
// the data channel carries on untouched.
TEST_F(LinkCheck, AFrozenControlPathIsFoundDeadWhileTheDataChannelCarriesOn) {
  startCentral();
  LinkRelay relay(controlPort_);
  startNode(linkConfig(dataPort_, relay.port()));
  ASSERT_TRUE(dataConnected()) << everything();
  ASSERT_TRUE(central_->waitForOut("received heartbeat", 20s)) << everything();

  relay.freeze();
  const auto frozen = Clock::now();
  ASSERT_TRUE(node_->waitForErr(CONTROL_DEAD_LINE, 10s)) << everything();
  EXPECT_LT(secondsSince(frozen), 3.0);
  EXPECT_EQ(request("GET", "/fast?tag=meanwhile").body, "tag:meanwhile");

  relay.resume();
  ASSERT_TRUE(central_->waitForOut("hello accepted: factory", 30s, 2)) << everything();
  EXPECT_EQ(request("GET", "/fast?tag=after").body, "tag:after");
  EXPECT_EQ(Program::count(node_->err(), DATA_DEAD_LINE), 0) << everything();
  EXPECT_EQ(Program::count(node_->out(), "Pyxa Node (данные): подключён к Pyxa Server"), 1) << everything();
}

// A slow line that keeps moving is alive: a 64 MiB upload (nothing comes
// back while it goes out) and a 64 MiB download, each taking several times
// the limit, complete and the link is never taken for dead.
TEST_F(LinkCheck, LargeBodiesOverASlowLineAreNotTakenForADeadLink) {
  startCentral();
  LinkRelay relay(dataPort_);
  startNode(linkConfig(relay.port(), controlPort_));
  ASSERT_TRUE(dataConnected()) << everything();
  relay.throttle(24 << 20);  // 24 MiB/s each way

  constexpr std::size_t SIZE = 64 << 20;
  std::string upload(SIZE, '\0');
  for (std::size_t i = 0; i < SIZE; ++i) upload[i] = static_cast<char>('a' + i % 23);
  pyxa::test::HttpRequest post;
  post.method = "POST";
  post.target = "/echo";
  post.body = upload;
  post.timeout = 120s;
  auto started = Clock::now();
  const HttpReply echoed = pyxa::test::httpRequest(doorPort_, true, post);
  const double echoSeconds = secondsSince(started);
  EXPECT_EQ(echoed.status, 200) << echoed.error << everything();
  EXPECT_TRUE(echoed.body == upload) << echoed.body.size();

  pyxa::test::HttpRequest get;
  get.target = "/big?bytes=" + std::to_string(SIZE);
  get.timeout = 120s;
  started = Clock::now();
  const HttpReply big = pyxa::test::httpRequest(doorPort_, true, get);
  const double downloadSeconds = secondsSince(started);
  ASSERT_EQ(big.status, 200) << big.error << everything();
  ASSERT_EQ(big.body.size(), SIZE);
  bool same = true;
  for (std::size_t i = 0; i < SIZE && same; ++i) same = static_cast<unsigned char>(big.body[i]) == i % 251;
  EXPECT_TRUE(same);

  // Each way took well over the 1 s limit (base64 makes the frames a third larger).
  EXPECT_GT(echoSeconds, 5.0);
  EXPECT_GT(downloadSeconds, 2.5);
  EXPECT_EQ(Program::count(node_->err(), "молчит"), 0) << everything();
  EXPECT_EQ(Program::count(node_->out(), "Pyxa Node (данные): подключён к Pyxa Server"), 1) << everything();
}

}  // namespace
