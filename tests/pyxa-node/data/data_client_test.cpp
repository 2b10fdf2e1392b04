/*
 * Runs PyxaNodeDataClient against a FakeDataServer on a test IoThread. Workstations make HTTPS
 * requests to the client's door port, the fake records the http_request frames the client
 * forwards, and each test answers with frames of its own and checks what the workstation receives.
 * Every access to client, fake, state or the log capture goes through loop.call, so it runs on the
 * loop's thread. A test sets settings, tuning or localDb first and then calls start(); the helpers
 * that read client need it started. Later groups cover slow readers, reconnect backoff, database
 * frames, shift switching and reading DataClientOptions.
 */
#include "pyxa-node/data/data_client.hpp"

#include "common/encoding.hpp"
#include "common/random.hpp"
#include "common/time.hpp"
#include "pyxa-node/db/local_db.hpp"
#include "pyxa-node/logger.hpp"
#include "pyxa-node/runtime_state.hpp"
#include "tests/pyxa-node/support/db_cluster.hpp"
#include "tests/pyxa-node/support/door_support.hpp"
#include "tests/pyxa-node/support/net_support.hpp"
#include "tests/support/test_env.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <thread>

namespace pyxa::node {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using namespace std::chrono_literals;

// Seconds in a day; the test certificate is made valid from one day back to 90 days ahead.
constexpr std::int64_t DAY = 86400;

// A workstation request run on its own thread; its reply is read after join().
class Workstation {
 public:
  // reply_ is declared before thread_, so it is built before the thread starts writing to it;
  // swapping the two members would let the thread write to an object that is not yet built.
  Workstation(int port, test::HttpRequest request)
      : thread_([this, port, request] { reply_ = test::httpRequest(port, true, request); }) {}
  // Destroying a joinable std::thread calls std::terminate, so a test that never asks for the
  // reply still waits here.
  ~Workstation() {
    if (thread_.joinable()) thread_.join();
  }
  // The join orders the thread's write of reply_ before this read; later calls find the thread
  // already joined and return at once.
  const test::HttpReply& reply() {
    if (thread_.joinable()) thread_.join();
    return reply_;
  }

 private:
  test::HttpReply reply_;
  std::thread thread_;
};

// Only the target is set; method and body keep HttpRequest's defaults, which the tests expect to
// reach the fake as a GET with an empty body.
test::HttpRequest get(std::string target) {
  test::HttpRequest r;
  r.target = std::move(target);
  return r;
}

class DataClientTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The fake is built on the loop thread because it listens on loop.io(); its port is only known
    // after this, so dataPort is filled in below.
    fake = loop.call([&] { return std::make_unique<test::FakeDataServer>(loop.io()); });
    const test::CertAndKey pair = test::makeCertificate(-DAY, 90 * DAY);
    test::writeFile(dir / "key.pem", pair.keyPem);
    test::writeFile(dir / "cert.pem", pair.certPem);
    settings.baseDir = dir.path();
    // localHttpPort is 0, and tests learn the door's port from doorPort() after start. The key and
    // certificate paths are relative to baseDir, where SetUp has just written them.
    settings.values = json::parse(R"({"dataHost":"127.0.0.1","tls":false,"nodeVersion":"9.9.9",
      "localHttpPort":0,"localTls":{"keyPath":"key.pem","certPath":"cert.pem"},
      "shiftSwitchThresholdMs":600000})").as_object();
    settings.values["dataPort"] = fake->port();
    // A 50 ms floor and a 400 ms ceiling for reconnect delays; the backoff test expects the delay
    // to reach the ceiling after refusals and to fall back to the floor on success.
    tuning.reconnectMinMs = 50;
    tuning.reconnectMaxMs = 400;
    // The logger writes both to its file and to the capture's out and err streams, which logText()
    // reads.
    log = std::make_shared<Logger>(dir / "pyxa-node.log", LOG_DEFAULT_MAX_BYTES, &capture.out, &capture.err);
  }
  void TearDown() override {
    // The client is stopped before the fake it talks to is destroyed, and both happen on the loop
    // thread before that thread is joined.
    loop.call([&] {
      if (client) client->stop();
      client.reset();
      fake.reset();
    });
    loop.join();
  }

  void start(bool withToken = true) {
    loop.call([&] {
      // Without a token the client is expected to wait rather than dial; tests of that path call
      // start(false) and hand the token in later.
      if (withToken) state->dataToken = "token-1";
      client = PyxaNodeDataClient::create(loop.io(), settings, state, log, localDb, tuning);
      client->start();
      // Read inside the same call, so port is set before any workstation is started.
      port = client->doorPort();
    });
  }
  bool connected() {
    // True once both ends see the channel, or waitFor's false when its wait runs out.
    return test::waitFor([&] { return loop.call([&] { return client->isConnected() && fake->connected(); }); });
  }
  std::string logText() {
    return loop.call([&] { return capture.all(); });
  }
  // Waits for `count` http_request frames and gives their request_ids.
  std::vector<std::string> requestIds(std::size_t count) {
    // The list is rebuilt on every poll and is returned even when fewer than count ids arrived, so
    // callers assert its size.
    std::vector<std::string> ids;
    test::waitFor([&] {
      return loop.call([&] {
        ids.clear();
        for (const auto& f : fake->framesOf("http_request")) ids.emplace_back(f.at("request_id").as_string());
        return ids.size() >= count;
      });
    });
    return ids;
  }
  // The request_id of the forwarded request for `path` (after requestIds has waited).
  std::string idFor(const std::string& path) {
    return loop.call([&] {
      for (const auto& f : fake->framesOf("http_request"))
        if (f.at("path").as_string() == path) return std::string(f.at("request_id").as_string());
      // Empty when no forwarded request has that path.
      return std::string();
    });
  }
  void send(const json::object& frame) {
    loop.call([&] { fake->send(frame); });
  }
  std::size_t pending() {
    return loop.call([&] { return client->pendingCount(); });
  }

  test::TempDir dir;
  test::IoThread loop;
  test::LogCapture capture;
  std::shared_ptr<Logger> log;
  std::shared_ptr<RuntimeState> state = std::make_shared<RuntimeState>();
  NodeSettings settings;
  DataClientTuning tuning;
  std::unique_ptr<test::FakeDataServer> fake;
  std::shared_ptr<PyxaNodeDataClient> client;
  std::shared_ptr<LocalDb> localDb;  // handed to the client when set before start()
  int port = 0;
};

// Members of extra are copied last, so they would overwrite type or request_id if they held those
// keys.
json::object answer(std::string_view type, const std::string& id, json::object extra = {}) {
  json::object frame;
  frame["type"] = type;
  frame["request_id"] = id;
  for (auto& m : extra) frame[m.key()] = m.value();
  return frame;
}

TEST_F(DataClientTest, WaitsForTheTokenThenConnectsWithHello) {
  // The hook is already on state before start; the client is expected to keep calling it when the
  // token arrives and to put it back when stopped.
  int earlierHookCalls = 0;
  state->onDataToken = [&](const std::string&) { ++earlierHookCalls; };
  start(false);
  EXPECT_NE(logText().find("Pyxa Node (данные): ожидается dataToken от Pyxa Control"), std::string::npos);
  // 200 ms is four times the 50 ms reconnect floor, so a retry line would already be logged if
  // waiting for the token counted as a failed attempt.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logText().find("повтор подключения"), std::string::npos);
  EXPECT_EQ(loop.call([&] { return fake->connections; }), 0);

  // The token arrives through applyControlFrame, and the client, already started, dials without a
  // restart.
  loop.call([&] { state->applyControlFrame(json::parse(R"({"dataToken":"tok-A"})").as_object()); });
  ASSERT_TRUE(connected());
  EXPECT_EQ(earlierHookCalls, 1);
  ASSERT_TRUE(test::waitFor([&] { return loop.call([&] { return !fake->framesOf("hello").empty(); }); }));
  // The hello carries the token and the nodeVersion from settings, in this member order.
  loop.call([&] {
    EXPECT_EQ(json::serialize(fake->framesOf("hello").front()),
              R"({"type":"hello","dataToken":"tok-A","nodeVersion":"9.9.9"})");
  });
  // The test expects the connected line once hello_ack has been read.
  send(json::object{{"type", "hello_ack"}});
  ASSERT_TRUE(test::waitFor(
      [&] { return logText().find("Pyxa Node (данные): подключён к Pyxa Server") != std::string::npos; }));

  // stop puts the earlier hook back.
  loop.call([&] {
    client->stop();
    state->onDataToken("x");
  });
  EXPECT_EQ(earlierHookCalls, 2);
}

TEST_F(DataClientTest, AnswersReachTheirRequestsInAnyOrder) {
  start();
  ASSERT_TRUE(connected());
  Workstation first(port, get("/first?a=1"));
  // Waiting for the first frame before starting the second workstation fixes which request gets
  // number 1.
  ASSERT_EQ(requestIds(1).size(), 1u);
  Workstation second(port, get("/second"));
  const auto ids = requestIds(2);
  ASSERT_EQ(ids.size(), 2u);
  // Ids are the request's running number, a dash and eight lowercase hex digits.
  const std::regex form("([0-9]+)-[0-9a-f]{8}");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ids[0], m, form));
  EXPECT_EQ(m[1], "1");
  ASSERT_TRUE(std::regex_match(ids[1], m, form));
  EXPECT_EQ(m[1], "2");
  loop.call([&] {
    const auto frames = fake->framesOf("http_request");
    EXPECT_EQ(frames[0].at("method"), "GET");
    EXPECT_EQ(frames[0].at("path"), "/first?a=1");
    EXPECT_EQ(frames[0].at("body"), "");
    EXPECT_EQ(frames[0].at("headers").at("x-pyxa-node-local-base"), "https://127.0.0.1");
  });

  // Answers go back in reverse order, so each reply shows that the client matches by request_id
  // and not by arrival order.
  send(answer("http_response", ids[1], {{"status", 200}, {"body", encoding::base64Encode("for second")}}));
  send(answer("http_response", ids[0], {{"status", 201}, {"body", encoding::base64Encode("for first")}}));
  EXPECT_EQ(second.reply().body, "for second");
  EXPECT_EQ(first.reply().status, 201);
  EXPECT_EQ(first.reply().body, "for first");
  EXPECT_EQ(pending(), 0u);
}

TEST_F(DataClientTest, AnswerFramesBecomeResponses) {
  start();
  ASSERT_TRUE(connected());
  using Frames = std::vector<json::object>;
  // Base64 as MIME writes it: lines of 76 characters.
  static const auto inLines = [](const std::string& b64) {
    std::string out;
    for (std::size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
    return out;
  };
  static const std::string longText(300, 'z');
  struct Case {
    const char* label;
    std::function<Frames(const std::string&)> frames;
    int status;  // 0: left to `more`
    std::string body;
    std::function<void(const test::HttpReply&)> more;
  } cases[] = {
      {"transfer-encoding dropped, true length set",
       [](const std::string& id) {
         // content-length 999 must be replaced by 5, the real length of hello; chunked
         // transfer-encoding is dropped; a header whose value is a list becomes one header line
         // per item.
         return Frames{answer("http_response", id,
                              {{"status", 200},
                               {"headers", json::parse(R"({"transfer-encoding":"chunked","content-length":"999",
                                                           "x-list":["a","b"],"content-type":"text/html"})")},
                               {"body", encoding::base64Encode("hello")}})};
       },
       200, "hello",
       [](const test::HttpReply& r) {
         EXPECT_FALSE(r.hasHeader("transfer-encoding"));
         EXPECT_EQ(r.header("content-length"), "5");
         EXPECT_EQ(r.header("content-type"), "text/html");
         int lines = 0;
         for (const auto& h : r.headers) lines += h.first == "x-list";
         EXPECT_EQ(lines, 2);
       }},
      {"no status gives 502", [](const std::string& id) {
         return Frames{answer("http_response", id, {{"body", encoding::base64Encode("body")}})};
       },
       502, "body", nullptr},
      {"streamed start, chunks, end",
       [](const std::string& id) {
         return Frames{answer("http_response_start", id, {{"status", 206}, {"headers", {{"x-s", "1"}}}}),
                       answer("http_response_chunk", id, {{"body", encoding::base64Encode("part one, ")}}),
                       answer("http_response_start", id, {{"status", 500}}),  // a second start is dropped
                       answer("http_response_chunk", id, {{"body", encoding::base64Encode("part two")}}),
                       answer("http_response_end", id)};
       },
       206, "part one, part two", [](const test::HttpReply& r) { EXPECT_EQ(r.header("x-s"), "1"); }},
      {"end without start", [](const std::string& id) { return Frames{answer("http_response_end", id)}; }, 200, "",
       nullptr},
      {"abort before the head",
       [](const std::string& id) { return Frames{answer("http_response_abort", id)}; }, 502,
       "Pyxa Server прервал ответ", nullptr},
      {"abort with status and message",
       [](const std::string& id) {
         return Frames{answer("http_response_abort", id, {{"status", 503}, {"message", "занято"}})};
       },
       503, "занято", nullptr},
      {"body in MIME lines",
       [](const std::string& id) {
         return Frames{answer("http_response", id, {{"status", 200}, {"body", inLines(encoding::base64Encode(longText))}})};
       },
       200, longText, nullptr},
      {"chunk in lines",
       [](const std::string& id) {
         // The chunk's base64 is broken by a bare LF and ended by a CRLF, and both must be
         // skipped.
         return Frames{answer("http_response_start", id, {{"status", 200}}),
                       answer("http_response_chunk", id, {{"body", "cGFy\ndCBvbmU=\r\n"}}),
                       answer("http_response_end", id)};
       },
       200, "part one", nullptr},
      {"body that is not base64 gives 502 at once",
       [](const std::string& id) {
         return Frames{answer("http_response", id, {{"status", 200}, {"body", "***not base64***"}})};
       },
       502, "Pyxa Server прислал неразборчивый ответ",
       [this](const test::HttpReply&) {
         EXPECT_NE(logText().find("Pyxa Node (данные): ответ на запрос "), std::string::npos);
         EXPECT_NE(logText().find(" не прочитан: тело не в base64"), std::string::npos);
       }},
      {"chunk that is not base64 cuts the stream",
       [](const std::string& id) {
         return Frames{answer("http_response_start", id, {{"status", 200}}),
                       answer("http_response_chunk", id, {{"body", "%%%"}})};
       },
       // Never a whole answer: the head and a cut body, or, when both frames
       // are read before the head went out, 502 or a connection cut at once.
       0, "", [](const test::HttpReply& r) { EXPECT_TRUE(!r.error.empty() || r.status == 502) << r.status; }},
      {"status as numeric text",
       [](const std::string& id) {
         return Frames{answer("http_response", id, {{"status", "201"}, {"body", encoding::base64Encode("made")}})};
       },
       201, "made", nullptr},
      {"header whose value is null cuts the answer",
       [](const std::string& id) {
         // The body is well-formed base64, so only the null header value can cut this answer.
         return Frames{answer("http_response", id,
                              {{"status", 200}, {"headers", json::parse(R"({"x":null})")}, {"body", "b2s="}})};
       },
       0, "", [](const test::HttpReply& r) { EXPECT_FALSE(r.error.empty()); }},
      {"streamed answer with a null in a header list is cut",
       [](const std::string& id) {
         return Frames{answer("http_response_start", id, {{"status", 200}, {"headers", json::parse(R"({"x":["a",null]})")}}),
                       answer("http_response_end", id)};
       },
       0, "", [](const test::HttpReply& r) { EXPECT_FALSE(r.error.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Frames accumulate across all cases, so the count before each case tells which id is new.
    const std::size_t before = loop.call([&] { return fake->framesOf("http_request").size(); });
    Workstation ws(port, get("/case"));
    const auto ids = requestIds(before + 1);
    ASSERT_EQ(ids.size(), before + 1);
    for (const auto& f : c.frames(ids.back())) send(f);
    const auto& reply = ws.reply();
    if (c.status != 0) {
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.body);
    }
    if (c.more) c.more(reply);
    // Every case, including a cut one, must leave no request pending before the next one starts.
    EXPECT_EQ(pending(), 0u);
  }
}

// A request body goes out as the base64 of its bytes, made while the frame is
// written: every length of the last group, and bodies whose text spans
// several pieces of the write.
TEST_F(DataClientTest, RequestBodiesArriveAsTheirBase64) {
  start();
  ASSERT_TRUE(connected());
  // Sizes 1, 2 and 3 leave one, two and zero bytes for the last base64 group; 196609 = 3 × 65536 +
  // 1 and 1048578 = 3 × 349526 leave one and zero across many write pieces.
  for (const std::size_t size : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(4), std::size_t(196609),
                                 std::size_t(1 << 20) + 2}) {
    SCOPED_TRACE(size);
    test::HttpRequest request = get("/upload?n=" + std::to_string(size));
    request.method = "POST";
    request.body = random::randomBytes(size);
    const std::size_t before = loop.call([&] { return fake->framesOf("http_request").size(); });
    Workstation ws(port, request);
    const auto ids = requestIds(before + 1);
    ASSERT_EQ(ids.size(), before + 1);
    loop.call([&] {
      const json::object frame = fake->framesOf("http_request").back();
      EXPECT_EQ(frame.at("method"), "POST");
      EXPECT_EQ(frame.at("path").as_string(), request.target);
      EXPECT_EQ(frame.at("headers").at("content-length").as_string(), std::to_string(size));
      EXPECT_TRUE(encoding::base64Decode(frame.at("body").as_string()) == request.body);
    });
    send(answer("http_response", ids.back(), {{"status", 200}, {"body", encoding::base64Encode("taken")}}));
    EXPECT_EQ(ws.reply().body, "taken");
  }
}

// Python's websockets holds to the standard and closes the connection on a
// text frame that is not UTF-8. Bytes of a workstation's request that are not
// UTF-8 reach it as the Latin-1 characters of their numbers, and the channel
// stays up for the next request.
TEST_F(DataClientTest, BytesThatAreNotUtf8ReachAStrictPeerAsText) {
  // The channel goes to a Python websockets server instead of the fake; each reply body is the
  // JSON of the path and headers that peer read.
  auto peer = test::PythonWsPeer::server("data");
  settings.values["dataPort"] = peer->port();
  start();
  // Only the client side is checked here, because fake is not the peer in this test.
  ASSERT_TRUE(test::waitFor([&] { return loop.call([&] { return client->isConnected(); }); }));
  // Expected text maps each byte that is not valid UTF-8 to the character with the same number, so
  // byte 0xE9 reads as U+00E9, while valid UTF-8 passes unchanged.
  struct Case {
    const char* label;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* path;           // as the peer read it
    const char* header;         // the member the peer read, or nullptr
    const char* headerValue;
  } cases[] = {
      {"Latin-1 byte in the path", "/caf\xe9", {}, "/caf\u00e9", nullptr, nullptr},
      {"bytes of no text in the query", "/?x=\xff\xfe", {}, "/?x=\u00ff\u00fe", nullptr, nullptr},
      {"Latin-1 byte in a header", "/h", {{"X-Name", "caf\xe9"}}, "/h", "x-name", "caf\u00e9"},
      {"overlong slash in a header", "/h", {{"X-Odd", "\xc0\xaf"}}, "/h", "x-odd", "\u00c0\u00af"},
      {"UTF-8 kept as it is", "/caf\u00e9", {{"X-Utf8", "\u043c\u0430\u0440\u043a\u0430"}}, "/caf\u00e9",
       "x-utf8", "\u043c\u0430\u0440\u043a\u0430"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::HttpRequest request = get(c.target);
    request.headers = c.headers;
    const test::HttpReply reply = test::httpRequest(port, true, request);
    ASSERT_EQ(reply.status, 200) << reply.body << reply.error;
    const json::object seen = json::parse(reply.body).as_object();
    EXPECT_EQ(seen.at("path"), c.path);
    if (c.header) {
      EXPECT_EQ(seen.at("headers").at(c.header), c.headerValue);
    }
  }
  loop.call([&] {
    client->stop();
    client.reset();
  });
  const auto results = peer->results();
  const json::value* close = test::PythonWsPeer::find(results, "close");
  ASSERT_TRUE(close) << "the peer saw no close";
  // 1000 is the WebSocket normal-closure code, so the close came from client->stop() and not from
  // the peer rejecting a frame.
  EXPECT_EQ(close->at(0), 1000) << "the peer closed the channel: " << json::serialize(*close);
}

TEST_F(DataClientTest, MalformedAndStrayFramesChangeNothing) {
  start();
  ASSERT_TRUE(connected());
  Workstation ws(port, get("/wait"));
  const auto ids = requestIds(1);
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  // Eight frames the client must ignore: text that is not JSON, an array, an object without a
  // type, a type that is not a string, an answer for an unknown id, a chunk before any start, an
  // unknown type, and an error frame that is only logged.
  loop.call([&] {
    fake->sendText("not json");
    fake->sendText("[1,2]");
    fake->sendText(R"({"request_id":")" + id + R"(","status":200})");
    fake->sendText(R"({"type":7})");
    fake->send(answer("http_response", "999-00000000", {{"status", 200}}));
    fake->send(answer("http_response_chunk", id, {{"body", encoding::base64Encode("early")}}));
    fake->send(json::object{{"type", "something_new"}});
    fake->send(json::object{{"type", "error"}, {"message", "плохой токен"}});
  });
  // The error frame goes last, and its log line is the sign that the batch has been read.
  ASSERT_TRUE(test::waitFor(
      [&] { return logText().find("Pyxa Node (данные): сервер вернул ошибку — плохой токен") != std::string::npos; }));
  // The early chunk neither consumed nor broke the waiting request: it is still pending and the
  // channel is still up.
  EXPECT_EQ(pending(), 1u);
  EXPECT_TRUE(loop.call([&] { return client->isConnected(); }));
  send(answer("http_response", id, {{"status", 200}, {"body", encoding::base64Encode("right")}}));
  EXPECT_EQ(ws.reply().body, "right");
}

TEST_F(DataClientTest, TimeOutGives504AndDropsTheLateAnswer) {
  // Each request gets 1.5 s, and both workstations pass that limit before any complete answer
  // comes.
  tuning.requestTimeout = 1500ms;
  start();
  ASSERT_TRUE(connected());
  Workstation waiting(port, get("/slow"));
  Workstation streaming(port, get("/slow-stream"));
  ASSERT_EQ(requestIds(2).size(), 2u);
  const std::vector<std::string> ids{idFor("/slow"), idFor("/slow-stream")};
  // The stream's head goes out before the timeout, so that request can only be cut, not turned
  // into a 504.
  send(answer("http_response_start", ids[1], {{"status", 200}}));
  send(answer("http_response_chunk", ids[1], {{"body", encoding::base64Encode("begun")}}));
  EXPECT_EQ(waiting.reply().status, 504);
  EXPECT_EQ(waiting.reply().body, "Pyxa Server не ответил за отведённое время");
  // The streamed answer is cut: the chunked body never ends.
  EXPECT_EQ(streaming.reply().status, 200);
  EXPECT_FALSE(streaming.reply().error.empty());
  EXPECT_EQ(pending(), 0u);
  // Answers that arrive after the timeout must be dropped without reviving an entry or closing the
  // channel; the pause gives them time to be read.
  send(answer("http_response", ids[0], {{"status", 200}}));
  send(answer("http_response_end", ids[1]));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pending(), 0u);
  EXPECT_TRUE(loop.call([&] { return client->isConnected(); }));
}

TEST_F(DataClientTest, LossOfTheChannelAnswersWaitersAndReconnects) {
  start();
  ASSERT_TRUE(connected());
  Workstation waiting(port, get("/waiting"));
  Workstation streaming(port, get("/streaming"));
  ASSERT_EQ(requestIds(2).size(), 2u);
  const std::vector<std::string> ids{idFor("/waiting"), idFor("/streaming")};
  send(answer("http_response_start", ids[1], {{"status", 200}}));
  send(answer("http_response_chunk", ids[1], {{"body", encoding::base64Encode("half")}}));
  // Both requests must be registered before the drop, so the loss answers both.
  ASSERT_TRUE(test::waitFor([&] { return loop.call([&] { return client->pendingCount() == 2; }); }));
  std::this_thread::sleep_for(100ms);  // let the chunk reach the workstation
  // The drop must answer the waiting request with 502 and cut the streaming one, whose head has
  // already gone out.
  loop.call([&] { fake->dropConnection(); });
  EXPECT_EQ(waiting.reply().status, 502);
  EXPECT_EQ(waiting.reply().body, "Pyxa Node: связь с Pyxa Server оборвалась");
  EXPECT_FALSE(streaming.reply().error.empty());
  EXPECT_EQ(pending(), 0u);
  // A second connection to the fake, made by the reconnect timer without any restart.
  ASSERT_TRUE(test::waitFor([&] { return loop.call([&] { return fake->connections == 2 && client->isConnected(); }); }));
  EXPECT_NE(logText().find("Pyxa Node (данные): повтор подключения через 0 с"), std::string::npos);

  // Request numbers keep counting across the reconnect.
  Workstation after(port, get("/after"));
  // Ids 1 and 2 were used before the drop, so the third request must be numbered 3.
  const auto later = requestIds(3);
  ASSERT_EQ(later.size(), 3u);
  EXPECT_TRUE(later[2].starts_with("3-")) << later[2];
  send(answer("http_response", later[2], {{"status", 200}}));
  EXPECT_EQ(after.reply().status, 200);
}

TEST_F(DataClientTest, WorkstationThatLeavesLeavesNothingBehind) {
  start();
  ASSERT_TRUE(connected());
  // The raw GET is sent and the exchange ends after 300 ms with no answer; the client must then
  // drop the request's pending entry.
  test::rawExchange(port, true, "GET /gone HTTP/1.1\r\nHost: a\r\n\r\n", 300ms);
  const auto ids = requestIds(1);
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(test::waitFor([&] { return pending() == 0; }));
  // This answer is for a request nobody is waiting for any more, and it must not disturb the
  // channel.
  send(answer("http_response", ids[0], {{"status", 200}, {"body", encoding::base64Encode("late")}}));
  // A leaver during the upload forwards nothing.
  test::rawExchange(port, true, "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\npart", 300ms);
  std::this_thread::sleep_for(200ms);
  // Only the GET reached the fake: the POST promised 100000 bytes, sent four and left, so no frame
  // was made for it.
  EXPECT_EQ(loop.call([&] { return fake->framesOf("http_request").size(); }), 1u);
  EXPECT_EQ(pending(), 0u);
  EXPECT_TRUE(loop.call([&] { return client->isConnected(); }));
}

// A workstation that asks for a large answer and takes its bytes only when
// told, through a small receive buffer; the agent's socket takes a few MiB
// more, the rest waits in the door.
class LaggingWorkstation {
 public:
  explicit LaggingWorkstation(int port, const std::string& target) {
    // Set before connect, so the small buffer is in force from the handshake on.
    stream_.next_layer().open(asio::ip::tcp::v4());
    stream_.next_layer().set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    stream_.handshake(asio::ssl::stream_base::client);
    // The request is written as raw HTTP/1.1 and read back by hand, so the test controls how fast
    // bytes leave the socket.
    asio::write(stream_, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  // Reads the whole answer with `pause` after every 64 KiB; the body read,
  // and whether the answer came whole.
  std::pair<std::string, bool> read(std::size_t length, std::chrono::milliseconds pause = {}) {
    std::string body;
    std::string head;
    char piece[64 * 1024];
    boost::system::error_code ec;
    std::size_t sincePause = 0;
    while (!ec) {
      const std::size_t n = stream_.read_some(asio::buffer(piece), ec);
      sincePause += n;
      // Until the blank line is seen, bytes go to head; the part after the blank line starts the
      // body.
      if (head.empty() || head.find("\r\n\r\n") == std::string::npos) {
        head.append(piece, n);
        if (const std::size_t end = head.find("\r\n\r\n"); end != std::string::npos) body = head.substr(end + 4);
      } else {
        body.append(piece, n);
      }
      // Stops once the body holds length bytes, even if the connection stays open.
      if (body.size() >= length) break;
      // sincePause also counts head bytes, so the first pause can come slightly early.
      if (pause.count() && sincePause >= sizeof piece) {
        sincePause = 0;
        std::this_thread::sleep_for(pause);
      }
    }
    // body.size() is read before the pair is built: arguments in a braced list are evaluated left
    // to right and std::move only casts, so the move happens inside the constructor.
    return {std::move(body), body.size() == length && !ec};
  }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_{asio::ssl::context::tls_client};
  asio::ssl::stream<asio::ip::tcp::socket> stream_{io_, ctx_};
};

class SlowWorkstationTest : public DataClientTest {
 public:
  static constexpr std::size_t PIECE = 64 * 1024;

  // A streamed answer of `pieces` pieces for each of `ids`, their chunks
  // taking turns, each piece its own; the expected bodies.
  std::vector<std::string> sendAnswers(const std::vector<std::string>& ids, std::size_t pieces) {
    std::vector<std::string> expected(ids.size());
    // One random piece is reused for every chunk. Its first 12 bytes are overwritten each time
    // with 100000000000 + i × 10 + k, so piece 3 of answer 1 starts with 100000000031, and no two
    // chunks match while there are fewer than ten answers.
    std::string piece = random::randomBytes(PIECE);
    // All frames are queued in one loop.call, so the heads, the interleaved chunks and the ends
    // leave back to back.
    loop.call([&] {
      for (const auto& id : ids)
        fake->send(answer("http_response_start", id,
                          {{"status", 200}, {"headers", {{"content-length", std::to_string(PIECE * pieces)}}}}));
      for (std::size_t i = 0; i < pieces; ++i) {
        for (std::size_t k = 0; k < ids.size(); ++k) {
          piece.replace(0, 12, std::to_string(100000000000 + i * 10 + k));
          expected[k] += piece;
          fake->send(answer("http_response_chunk", ids[k], {{"body", encoding::base64Encode(piece)}}));
        }
      }
      for (const auto& id : ids) fake->send(answer("http_response_end", id));
    });
    return expected;
  }
  std::size_t cutLines() {
    const std::string text = logText();
    const std::string line = "Pyxa Node (данные): рабочее место не успевает принимать ответ на запрос ";
    std::size_t n = 0;
    // Searching again from at + 1 moves past each match, so n counts every cut line in the log.
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
};

// A workstation that takes nothing while 16 MiB come for it is cut alone at
// its bound (4 MiB here), with a line naming its request; the channel reads
// on meanwhile: another workstation's answer and the server's database
// frames behind the large answer are handled at once, not after the slow
// one (the door's stall limit is longer than the test's wait).
TEST_F(SlowWorkstationTest, ThatFallsBehindIsCutAloneAndHoldsNobody) {
  tuning.doorAnswerBacklogBytes = 4u << 20;
  tuning.doorOutputStall = 60s;
  start();
  ASSERT_TRUE(connected());
  LaggingWorkstation slow(port, "/large");
  ASSERT_EQ(requestIds(1).size(), 1u);
  Workstation other(port, get("/small"));
  ASSERT_EQ(requestIds(2).size(), 2u);
  const std::string slowId = idFor("/large");
  const std::string otherId = idFor("/small");
  const auto began = std::chrono::steady_clock::now();
  // 256 pieces of 64 KiB make the 16 MiB answer; it is queued in full before the small answer and
  // the database frames are sent.
  sendAnswers({slowId}, 256);
  send(answer("http_response", otherId, {{"status", 200}, {"body", encoding::base64Encode("small")}}));
  // Three database frames queued behind the large answer; their results must come back without
  // waiting for the slow reader.
  for (int i = 0; i < 3; ++i) send(json::object{{"type", "db_query"}, {"request_id", i}, {"sql", "SELECT 1"}});
  EXPECT_EQ(other.reply().body, "small");
  EXPECT_TRUE(test::waitFor([&] { return loop.call([&] { return fake->framesOf("db_query_result").size() == 3; }); }));
  // Twenty seconds bounds the whole exchange, far under the 60 s stall limit, so the answers above
  // were not held back by the slow one.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  ASSERT_TRUE(test::waitFor([&] { return cutLines() == 1; })) << logText();
  EXPECT_NE(logText().find("ответ на запрос " + slowId + " — его соединение закрыто"), std::string::npos);
  // The cut workstation cannot read the full 16 MiB.
  EXPECT_FALSE(slow.read(PIECE * 256).second);
  EXPECT_EQ(pending(), 0u);
  EXPECT_TRUE(loop.call([&] { return client->isConnected(); }));
}

// The door's bound for all answers together (13 MiB) cuts one of two
// workstations that take nothing; the other, under its own bound, gets its
// whole answer once it reads.
TEST_F(SlowWorkstationTest, TheDoorsBoundCutsOneOfTwo) {
  constexpr std::size_t PIECES = 192;  // 12 MiB each: never past the answer's bound alone
  tuning.doorAnswerBacklogBytes = PIECE * PIECES;
  // Each answer is 192 × 64 KiB = 12 MiB, equal to the per-answer bound, but together they make 24
  // MiB against the door's 13 MiB, so exactly one must be cut.
  tuning.doorBacklogBytes = 13u << 20;
  start();
  ASSERT_TRUE(connected());
  LaggingWorkstation first(port, "/first");
  ASSERT_EQ(requestIds(1).size(), 1u);
  LaggingWorkstation second(port, "/second");
  ASSERT_EQ(requestIds(2).size(), 2u);
  const auto expected = sendAnswers({idFor("/first"), idFor("/second")}, PIECES);
  // pending 0 shows that both streams have ended on the channel side before either workstation
  // reads.
  ASSERT_TRUE(test::waitFor([&] { return cutLines() == 1 && pending() == 0; })) << logText();
  auto a = first.read(PIECE * PIECES);
  auto b = second.read(PIECE * PIECES);
  EXPECT_NE(a.second, b.second) << "one whole, one cut";
  // Whichever answer came whole must carry exactly the bytes sent for it.
  EXPECT_TRUE(a.second ? a.first == expected[0] : b.first == expected[1]);
  EXPECT_EQ(cutLines(), 1u);
}

// A workstation that takes its answer slowly but steadily gets all of it,
// although the answer had ended in the door long before: 16 MiB at about
// 2 MiB/s, far longer than a keep-alive connection may stay idle (1 s here)
// and than the stall limit (2 s).
TEST_F(SlowWorkstationTest, ThatReadsSlowlyGetsAllOfIt) {
  tuning.doorOutputStall = 2s;
  tuning.doorKeepAliveIdle = 1s;
  start();
  ASSERT_TRUE(connected());
  LaggingWorkstation slow(port, "/large");
  ASSERT_EQ(requestIds(1).size(), 1u);
  const auto expected = sendAnswers({idFor("/large")}, 256);
  // The channel side finishes before reading starts, so the rest of the answer waits in the door
  // while the workstation drains it.
  ASSERT_TRUE(test::waitFor([&] { return pending() == 0; }));
  // With a 30 ms pause after each 64 KiB, the 256 pauses alone take about 7.7 s.
  auto [body, whole] = slow.read(PIECE * 256, 30ms);
  EXPECT_TRUE(whole);
  EXPECT_TRUE(body == expected[0]);
  EXPECT_EQ(cutLines(), 0u);
}

TEST_F(DataClientTest, RefusedHandshakesBackOffAndSuccessResetsTheDelay) {
  // Set before start(), so even the first handshake is refused.
  fake->refuseHandshakes = true;
  start();
  ASSERT_TRUE(test::waitFor([&] { return loop.call([&] { return fake->refused >= 3; }); }));
  EXPECT_NE(logText().find("Pyxa Node (данные): рукопожатие отклонено (HTTP/1.1 403 Forbidden)"), std::string::npos);
  // After three refusals the delay is expected at the 400 ms ceiling set in SetUp.
  EXPECT_GE(loop.call([&] { return client->reconnectDelayMs(); }), 400);
  loop.call([&] { fake->refuseHandshakes = false; });
  ASSERT_TRUE(connected());
  // One success brings the delay back to the 50 ms floor.
  EXPECT_EQ(loop.call([&] { return client->reconnectDelayMs(); }), 50);
}

// `dataPort` is read as the control channel reads its port: numeric text as
// its number, and a value that is not a port fails the attempt (never cut to
// 16 bits: 112637 would otherwise dial 47101).
TEST_F(DataClientTest, PortThatCannotBeDialledFailsTheAttempt) {
  struct Case {
    const char* label;
    json::value port;
    const char* shown;  // nullptr: the port is usable and the channel connects
  } cases[] = {
      {"out of range", 112637, "112637"},
      {"fraction", 3000.5, "3000.5"},
      {"text that is no number", "port", "port"},
      {"numeric text", json::string(std::to_string(fake->port())), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case rewrites only dataPort and restarts the client; the log is cleared first so the
    // search sees only this attempt's lines.
    settings.values["dataPort"] = c.port;
    loop.call([&] {
      capture.out.str("");
      capture.err.str("");
    });
    const int connectionsBefore = loop.call([&] { return fake->connections; });
    start();
    if (c.shown) {
      const std::string line = std::string("Pyxa Node (данные): не удалось установить соединение — некорректный порт ") +
                               c.shown + "\n";
      ASSERT_TRUE(test::waitFor([&] { return logText().find("повтор подключения через") != std::string::npos; }));
      EXPECT_NE(logText().find(line), std::string::npos) << logText();
      // No new connection reached the fake, so the bad port failed the attempt before dialing.
      EXPECT_EQ(loop.call([&] { return fake->connections; }), connectionsBefore);
    } else {
      EXPECT_TRUE(connected()) << logText();
    }
    // Stopped and dropped on the loop thread so the next case can start a fresh client.
    loop.call([&] {
      client->stop();
      client.reset();
    });
  }
}

TEST_F(DataClientTest, MessagesAbove64MiBAreDroppedWithoutClosing) {
  start();
  ASSERT_TRUE(connected());
  Workstation ws(port, get("/big"));
  const auto ids = requestIds(1);
  ASSERT_EQ(ids.size(), 1u);
  // A frame of exactly MAX_FRAME_BYTES, padded with an ignored member.
  auto padded = [&](std::size_t total, const std::string& body) {
    // The frame's text is built by hand so its size can be exact: after the prefix come total -
    // text.size() - 2 pad bytes and then the two closing characters, giving exactly total bytes.
    // total must exceed the prefix by at least 2.
    std::string text = R"({"type":"http_response","request_id":")" + ids[0] + R"(","status":200,"body":")" +
                       encoding::base64Encode(body) + R"(","pad":")";
    text.append(total - text.size() - 2, 'x');
    text += "\"}";
    return text;
  };
  // One byte over MAX_FRAME_BYTES: the frame must be dropped, leaving the request pending and the
  // channel open.
  loop.call([&] { fake->sendText(padded(MAX_FRAME_BYTES + 1, "too big")); });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pending(), 1u);
  EXPECT_TRUE(loop.call([&] { return client->isConnected(); }));
  // A frame of exactly MAX_FRAME_BYTES is still read and answers the same request.
  loop.call([&] { fake->sendText(padded(MAX_FRAME_BYTES, "exact")); });
  EXPECT_EQ(ws.reply().body, "exact");
}

TEST_F(DataClientTest, DatabaseFramesWithoutLocalDatabase) {
  start();
  ASSERT_TRUE(connected());
  // No localDb is set, so each database frame must be answered with an error or, for db_release, a
  // bare result.
  send(json::object{{"type", "db_query"}, {"request_id", 41}, {"sql", "SELECT 1"}});
  send(json::object{{"type", "db_connect"}, {"request_id", "c"}});
  send(json::object{{"type", "db_release"}, {"request_id", "r"}, {"connection_id", "abc"}});
  // A parameter nested 40 deep: far past a JSON parser's usual default depth of 32.
  loop.call([&] {
    // Sent as raw text; the reply must still name request_id deep, so the nesting depth of params
    // does not stop the frame from being read.
    fake->sendText(R"({"type":"db_query","request_id":"deep","sql":"SELECT $1::jsonb","params":[)" +
                   std::string(40, '[') + std::string(40, ']') + "]}");
  });
  ASSERT_TRUE(test::waitFor([&] { return loop.call([&] { return fake->frames.size() >= 5; }); }));
  loop.call([&] {
    EXPECT_EQ(json::serialize(fake->framesOf("db_query_result").at(0)),
              R"({"type":"db_query_result","request_id":41,"error":{"message":"узел не настроен на доступ к локальной базе"}})");
    EXPECT_EQ(fake->framesOf("db_connect_result").at(0).at("error").at("message"),
              "узел не настроен на доступ к локальной базе");
    EXPECT_EQ(json::serialize(fake->framesOf("db_release_result").at(0)), R"({"type":"db_release_result","request_id":"r"})");
    // Two db_query results are expected: request 41 and the deep one.
    ASSERT_EQ(fake->framesOf("db_query_result").size(), 2u);
    EXPECT_EQ(fake->framesOf("db_query_result").at(1).at("request_id"), "deep");
  });
}

// Frames whose members pass the frame reader's own room, one after another:
// a 5 KiB statement, a 5 KiB content security policy. Each must leave the
// reader as it found it; memory that grew with every such frame would fail
// after a few dozen of them, and every later frame with it.
TEST_F(DataClientTest, LargeFramesOneAfterAnotherAreAllAnswered) {
  start();
  ASSERT_TRUE(connected());
  const std::string statement = "SELECT '" + std::string(5 * 1024, 's') + "'";
  for (int i = 0; i < 100; ++i)
    send(json::object{{"type", "db_query"}, {"request_id", i}, {"sql", statement}});
  EXPECT_TRUE(test::waitFor([&] { return loop.call([&] { return fake->framesOf("db_query_result").size() == 100; }); }))
      << logText();
  const std::string policy = "default-src 'self'; " + std::string(5 * 1024, 'p');
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const std::size_t before = loop.call([&] { return fake->framesOf("http_request").size(); });
    Workstation ws(port, get("/policy"));
    const auto ids = requestIds(before + 1);
    ASSERT_EQ(ids.size(), before + 1);
    send(answer("http_response", ids.back(),
                {{"status", 200}, {"headers", {{"content-security-policy", policy}}}, {"body", encoding::base64Encode("ok")}}));
    EXPECT_EQ(ws.reply().status, 200);
    EXPECT_EQ(ws.reply().header("content-security-policy"), policy);
  }
  EXPECT_TRUE(loop.call([&] { return client->isConnected(); }));
  // One connection across all 110 large frames: none of them forced a reconnect.
  EXPECT_EQ(loop.call([&] { return fake->connections; }), 1);
  loop.call([&] {
    // heldBlocks 0 shows that the reader went back to its starting state after the large frames.
    EXPECT_EQ(client->frameReader().heldBlocks(), 0u);
    EXPECT_LT(client->frameReader().lastFrameBytes(), 64u * 1024);
  });
}

// Large results go out a chunk at a time as the connection takes them; each
// reply, whatever its size, must still arrive whole and in order, and the
// frames of two replies in progress at once keep their own request ids.
TEST_F(DataClientTest, DatabaseRepliesThroughTheChannel) {
  test::DbCluster& db = test::DbCluster::shared();
  // LocalDb is made on the loop thread with the loop's executor, the shared cluster's app database
  // and a default DbLog.
  loop.call([&] { localDb = std::make_shared<LocalDb>(loop.io().get_executor(), db.appDatabase(), DbLog{}); });
  start();
  ASSERT_TRUE(connected());
  struct Case {
    const char* label;
    int rows;        // rows of about 300 KB each
    bool chunked;
  };
  // Each row carries 150000 characters of chr(1000 + g), which take two bytes each in UTF-8, about
  // 300 KB a row; one row fits in one frame, while five and twelve rows are split into chunks.
  const Case cases[] = {{"one frame", 1, false}, {"seven chunks", 12, true}, {"three chunks", 5, true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // All three queries go out before any reply is read, so their chunks may interleave on the
    // channel.
    send(json::object{{"type", "db_query"},
                      {"request_id", static_cast<std::int64_t>(i)},
                      {"sql", "SELECT g AS n, repeat(chr(1000 + g), 150000) AS v FROM generate_series(1, $1::int) g"},
                      {"params", json::array{cases[i].rows}}});
  }
  // A query is done when its single result or its end frame has arrived; ids are compared as JSON
  // numbers.
  auto done = [&](std::int64_t id) {
    for (const auto& f : fake->frames) {
      const json::value* rid = f.if_contains("request_id");
      if (!rid || *rid != json::value(id)) continue;
      const auto& type = f.at("type").as_string();
      if (type == "db_query_result" || type == "db_query_result_end") return true;
    }
    return false;
  };
  ASSERT_TRUE(test::waitFor(
      [&] { return loop.call([&] { return done(0) && done(1) && done(2); }); }, 30s));
  // A copy taken on the loop thread, so the checks below read a stable list.
  const std::vector<json::object> frames = loop.call([&] { return fake->frames; });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    std::vector<json::object> mine;
    for (const auto& f : frames)
      if (f.contains("request_id") && f.at("request_id") == json::value(static_cast<std::int64_t>(i))) mine.push_back(f);
    json::value payload;
    if (!c.chunked) {
      ASSERT_EQ(mine.size(), 1u);
      ASSERT_EQ(mine[0].at("type"), "db_query_result") << json::serialize(mine[0]);
      ASSERT_FALSE(mine[0].contains("error")) << json::serialize(mine[0]);
      payload = mine[0];
    } else {
      ASSERT_GE(mine.size(), 3u);
      EXPECT_EQ(mine.front().at("type"), "db_query_result_start");
      EXPECT_EQ(mine.back().at("type"), "db_query_result_end");
      std::string joined;
      // Every frame between start and end must be a chunk; their decoded data, joined in order,
      // must parse as the payload a single frame would carry.
      for (std::size_t k = 1; k + 1 < mine.size(); ++k) {
        ASSERT_EQ(mine[k].at("type"), "db_query_result_chunk");
        auto piece = encoding::base64Decode(mine[k].at("data").as_string());
        ASSERT_TRUE(piece);
        joined += *piece;
      }
      EXPECT_EQ(mine.front().at("bytes").to_number<std::size_t>(), joined.size());
      // The chunk count is the ceiling of bytes over DB_RESULT_CHUNK_BYTES: for a size of 2.5
      // chunks, (n + C - 1) / C gives 3.
      EXPECT_EQ(mine.size() - 2, (joined.size() + DB_RESULT_CHUNK_BYTES - 1) / DB_RESULT_CHUNK_BYTES);
      payload = json::parse(joined);
    }
    const json::array& rows = payload.at("rows").as_array();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.rows));
    for (int r = 0; r < c.rows; ++r) {
      EXPECT_EQ(rows[r].at("n"), r + 1);
      EXPECT_EQ(rows[r].at("v").as_string().size(), 150000u * 2);  // two UTF-8 bytes per character
    }
    EXPECT_EQ(payload.at("rowCount"), c.rows);
  }
}

// ---- shift switching -----------------------------------------------------------

TEST_F(DataClientTest, LongOutageRedirectsGetAndRefusesOtherMethods) {
  // A 300 ms threshold, and an address whose extra trailing slashes collapse to one in the
  // Location header.
  settings.values["shiftSwitchThresholdMs"] = 300;
  settings.values["shiftAddress"] = "https://127.0.0.1:3200//";
  start(false);  // never connects: down since the start
  // Before the threshold has passed, a request gets 502 even though the channel never came up.
  EXPECT_EQ(test::httpRequest(port, true, get("/early")).status, 502);
  // 350 ms is past the 300 ms threshold, so the cases below run in shift mode.
  std::this_thread::sleep_for(350ms);
  // The GET case shows the query rewritten in form encoding: a bare flag gains =, and %20 becomes
  // +.
  struct Case {
    const char* label;
    const char* method;
    const char* target;
    int status;
    const char* location;
    const char* body;
  } cases[] = {
      {"GET keeps the query in form encoding", "GET", "/orders/17?id=5&flag&s=a%20b", 302,
       "https://127.0.0.1:3200/?id=5&flag=&s=a+b",
       "Pyxa Server недоступна — аварийный режим: https://127.0.0.1:3200/?id=5&flag=&s=a+b"},
      {"GET of the root", "GET", "/", 302, "https://127.0.0.1:3200/", nullptr},
      {"POST is refused", "POST", "/api/x", 503, nullptr,
       "Pyxa Node: нет связи с Pyxa Server — для аварийных действий откройте Pyxa Shift напрямую"},
      {"HEAD is refused too", "HEAD", "/", 503, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::HttpRequest r;
    r.method = c.method;
    r.target = c.target;
    // A POST carries a body, so the refusal covers a request with content.
    if (r.method == "POST") r.body = "payload";
    const auto reply = test::httpRequest(port, true, r);
    EXPECT_EQ(reply.status, c.status);
    if (c.location) {
      EXPECT_EQ(reply.header("location"), c.location);
    }
    if (c.body) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

TEST_F(DataClientTest, PlannedWindowAndMissingShiftAddress) {
  // forceShiftUntil an hour ahead puts the node into the planned window while the channel is
  // connected.
  settings.values["shiftAddress"] = "https://shift.local:3200";
  state->forceShiftUntil = json::string(timeutil::isoUtc(timeutil::nowMs() + 3600000));
  start();
  ASSERT_TRUE(connected());
  auto reply = test::httpRequest(port, true, get("/a?planned=0&id=2&planned=3"));
  EXPECT_EQ(reply.status, 302);
  // Both planned parameters from the request give way to a single planned=1 at the front; id keeps
  // its value.
  EXPECT_EQ(reply.header("location"), "https://shift.local:3200/?planned=1&id=2");
  // A window that has ended brings forwarding back at once, without a drain check.
  loop.call([&] { state->forceShiftUntil = json::string("2001-01-01T00:00:00Z"); });
  Workstation ws(port, get("/normal"));
  const auto ids = requestIds(1);
  ASSERT_EQ(ids.size(), 1u);
  send(answer("http_response", ids[0], {{"status", 204}}));
  EXPECT_EQ(ws.reply().status, 204);
  // resumingAfterShift stays false because the end of the planned window started no queue check.
  EXPECT_FALSE(loop.call([&] { return client->resumingAfterShift(); }));
}

TEST_F(DataClientTest, ResumingWithoutLocalDatabaseEndsAtOnce) {
  settings.values["shiftSwitchThresholdMs"] = 200;
  // Without a token the channel stays down past the 200 ms threshold, so the later connection
  // starts the resuming phase.
  start(false);
  std::this_thread::sleep_for(250ms);
  loop.call([&] { state->applyControlFrame(json::parse(R"({"dataToken":"late"})").as_object()); });
  ASSERT_TRUE(connected());
  EXPECT_NE(logText().find("Pyxa Node (данные): связь восстановлена, но обычный режим — только после разбора очереди смены"),
            std::string::npos);
  ASSERT_TRUE(test::waitFor([&] { return !loop.call([&] { return client->resumingAfterShift(); }); }));
  // With no local database, resuming ends without the queue-taken line.
  EXPECT_EQ(logText().find("очередь смены забрана"), std::string::npos);
}

// The queue check fails by an exception (here the database log's first line
// throws): resuming still ends, and the next outage gets a check of its own.
TEST_F(DataClientTest, QueueCheckThatThrowsStillEndsResuming) {
  test::DbCluster& db = test::DbCluster::shared();
  auto throws = std::make_shared<bool>(true);
  loop.call([&] {
    // std::exchange flips the flag, so only the first log call throws and later calls run
    // normally.
    localDb = std::make_shared<LocalDb>(loop.io().get_executor(), db.appDatabase(), [throws](bool, const std::string&) {
      if (std::exchange(*throws, false)) throw std::runtime_error("log failed");
    });
  });
  settings.values["shiftSwitchThresholdMs"] = 200;
  // A check every 100 ms and a 3 s limit, so the second check below ends well within the wait.
  settings.values["shiftDrainCheckIntervalMs"] = 100;
  settings.values["shiftDrainMaxWaitMs"] = 3000;
  start(false);
  std::this_thread::sleep_for(250ms);
  loop.call([&] { state->applyControlFrame(json::parse(R"({"dataToken":"late"})").as_object()); });
  ASSERT_TRUE(connected());
  ASSERT_TRUE(test::waitFor([&] { return logText().find("log failed") != std::string::npos; })) << logText();
  EXPECT_TRUE(test::waitFor([&] { return !loop.call([&] { return client->resumingAfterShift(); }); }));

  // A second outage longer than the threshold: its check runs and ends one
  // way or the other within the longest wait.
  loop.call([&] {
    // Refusing handshakes keeps reconnects failing for 400 ms, twice the threshold, so the second
    // outage also counts as long.
    fake->refuseHandshakes = true;
    fake->dropConnection();
  });
  std::this_thread::sleep_for(400ms);
  loop.call([&] { fake->refuseHandshakes = false; });
  ASSERT_TRUE(connected());
  // Either log line is accepted: the check may confirm that the queue was taken, or give up at its
  // maximum wait.
  EXPECT_TRUE(test::waitFor([&] {
    const std::string text = logText();
    return text.find("очередь смены забрана Pyxa Server — обычный режим") != std::string::npos ||
           text.find("очередь смены не подтверждена забранной") != std::string::npos;
  })) << logText();
  EXPECT_TRUE(test::waitFor([&] { return !loop.call([&] { return client->resumingAfterShift(); }); }));
}

TEST_F(DataClientTest, ShiftModeWithoutAddressOrWithUnreadableThreshold) {
  struct Case {
    const char* label;
    json::value threshold;
    int status;
    const char* body;
  } cases[] = {
      {"no shift address", 0, 503, "Pyxa Node: нет связи с Pyxa Server, аварийный адрес Pyxa Shift не настроен"},
      {"threshold that is not a number never switches", "abc", 502, "Pyxa Node: нет связи с Pyxa Server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // settings carry over between cases, and shiftAddress is never set here, so threshold 0
    // switches at once and finds no address, while abc never switches and leaves the plain 502.
    settings.values["shiftSwitchThresholdMs"] = c.threshold;
    start(false);
    const auto reply = test::httpRequest(port, true, get("/x"));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    loop.call([&] {
      client->stop();
      client.reset();
    });
  }
}

// ---- settings ----------------------------------------------------------------

TEST(DataClientOptions, ShiftKeysWithTheirFallbacks) {
  // Each record is read on its own; the defaults are a 60000 ms threshold, a 5000 ms check
  // interval and a 600000 ms maximum wait.
  struct Case {
    const char* label;
    const char* record;
    double threshold;  // NaN: not a number
    std::int64_t interval, maxWait;
  } cases[] = {
      {"absent keys", "{}", 60000, 5000, 600000},
      {"values taken", R"({"shiftSwitchThresholdMs":300,"shiftDrainCheckIntervalMs":250,"shiftDrainMaxWaitMs":9000})",
       300, 250, 9000},
      {"threshold that is no number never switches", R"({"shiftSwitchThresholdMs":"300"})", NAN, 5000, 600000},
      {"zero and less fall back", R"({"shiftDrainCheckIntervalMs":0,"shiftDrainMaxWaitMs":-1})", 60000, 5000, 600000},
      {"whole numbers as text", R"({"shiftDrainCheckIntervalMs":"700","shiftDrainMaxWaitMs":" 8000 "})", 60000, 700,
       8000},
      {"no whole number falls back", R"({"shiftDrainCheckIntervalMs":2.5,"shiftDrainMaxWaitMs":"soon"})", 60000, 5000,
       600000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NodeSettings settings;
    settings.values = json::parse(c.record).as_object();
    // The threshold is taken only as a JSON number and is NaN otherwise; interval and wait also
    // accept whole numbers as text, spaces allowed, and fall back when zero, negative or not
    // whole.
    const DataClientOptions o = DataClientOptions::fromSettings(settings);
    // NaN never equals itself, so that case is checked with isnan.
    if (std::isnan(c.threshold)) {
      EXPECT_TRUE(std::isnan(o.shiftThresholdMs));
    } else {
      EXPECT_EQ(o.shiftThresholdMs, c.threshold);
    }
    EXPECT_EQ(o.drainCheckIntervalMs, c.interval);
    EXPECT_EQ(o.drainMaxWaitMs, c.maxWait);
    // No record has a database key, so no database options are set.
    EXPECT_FALSE(o.database.has_value());
  }
}

}  // namespace
}  // namespace pyxa::node
