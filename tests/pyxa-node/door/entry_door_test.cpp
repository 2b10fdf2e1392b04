/*
 * Tests EntryDoor, the listener that takes workstation requests over TLS, or over plain HTTP when
 * asked, and hands them to an EntryDoorHandler. The fixture builds, starts, stops and destroys the
 * door inside loop.call on an IoThread, and reads the handler, RuntimeState and log capture the
 * same way. Clients connect from the test's own thread through the HTTP and raw-socket helpers.
 * The tests cover refusals at start, the expiry warning and RuntimeState fields, PFX files, header
 * merging, replies the door gives on its own, streamed and abandoned answers, certificate reload
 * by polling, and per-address logging of failed connections.
 */
#include "pyxa-node/door/entry_door.hpp"

#include "common/time.hpp"
#include "pyxa-node/door/certificate.hpp"
#include "pyxa-node/door/peer_fault_log.hpp"
#include "pyxa-node/logger.hpp"
#include "pyxa-node/runtime_state.hpp"
#include "tests/pyxa-node/support/door_support.hpp"
#include "tests/support/pfx_variants.hpp"
#include "tests/support/test_env.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <thread>

namespace pyxa::node {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::CertAndKey;
using test::makeCertificate;

// Seconds in a day; makeCertificate takes its validity bounds in seconds relative to now.
constexpr std::int64_t DAY = 86400;

// The data channel's side, as a test sets it: connected or not, shift or not,
// and what to do with each forwarded request (answer at once by default).
struct FakeHandler : EntryDoorHandler {
  // Keeps the response handle so a test can answer it later or inspect it after the client has
  // gone.
  struct Forwarded {
    std::string method, target;
    json::object headers;
    std::string body;
    ResponsePtr res;
  };
  // These flags are set through loop.call between cases, and the counters are read the same way.
  bool shift = false;
  bool connected = true;
  bool answerAtOnce = true;
  int redirects = 0;
  int gone = 0;
  std::vector<Forwarded> forwarded;

  bool shouldUseShift() override { return shift; }
  // Answers at once with a 302 whose location includes the request method, and counts the call.
  void redirectToShift(const DoorRequest& request, const ResponsePtr& res) override {
    ++redirects;
    res->writeHead(302, {{"location", "https://shift/?from=" + request.method}, {"content-length", "0"}});
    res->end();
  }
  bool isConnected() const override { return connected; }
  void forward(const ResponsePtr& res, std::string_view method, std::string_view target, std::string_view headers,
               std::string body) override {
    // Registered before the request is stored, so a client that leaves at any later point
    // increments gone.
    res->onGone([this] { ++gone; });
    // The door passes the headers as JSON text; parsing them here lets tests look up single
    // lower-cased names.
    forwarded.push_back({std::string(method), std::string(target), json::parse(headers).as_object(),
                         std::move(body), res});
    // With answerAtOnce off the request stays open until the test answers through the stored res.
    if (answerAtOnce) {
      res->writeHead(200, {{"content-length", "2"}});
      res->end("ok");
    }
  }
};

class EntryDoorTest : public ::testing::Test {
 public:
  // Port 0 lets the system pick a free port; start() then reads the real one from boundPort.
  void SetUp() override {
    log = std::make_shared<Logger>(dir / "pyxa-node.log", LOG_DEFAULT_MAX_BYTES, &capture.out, &capture.err);
    state = std::make_shared<RuntimeState>();
    options.port = 0;
  }
  // The door is stopped and destroyed on its own loop before the thread is joined; the reset runs
  // even when a start failed and door is already null.
  void TearDown() override {
    if (door) loop.call([&] { door->stop(); });
    loop.call([&] { door.reset(); });
    loop.join();
  }

  // Writes the pair as key.pem/cert.pem and points the options at them.
  void usePem(const CertAndKey& pair) {
    test::writeFile(dir / "key.pem", pair.keyPem);
    test::writeFile(dir / "cert.pem", pair.certPem);
    options.keyPath = dir / "key.pem";
    options.certPath = dir / "cert.pem";
  }

  // Starts the door on its loop; the start failure's message, or "".
  std::string start() {
    // Construction and start both run on the loop. On failure the half-made door is dropped, so
    // tests can check for nullptr, and the exception text is returned instead of thrown.
    return loop.call([&]() -> std::string {
      door = std::make_unique<EntryDoor>(loop.io(), options, log, state, handler);
      try {
        door->start();
        port = door->boundPort();
        return "";
      } catch (const std::exception& e) {
        door.reset();
        return e.what();
      }
    });
  }
  std::string logText() {
    // The capture streams are written on the loop, so they are read there too.
    return loop.call([&] { return capture.all(); });
  }

  test::TempDir dir;
  test::IoThread loop;
  test::LogCapture capture;
  std::shared_ptr<Logger> log;
  std::shared_ptr<RuntimeState> state;
  EntryDoorOptions options;
  FakeHandler handler;
  // Null whenever start failed or a case has already stopped and reset the door.
  std::unique_ptr<EntryDoor> door;
  int port = 0;
};

// Each bad TLS setup makes start throw, and the message must contain the row's fragment.
TEST_F(EntryDoorTest, StartRefusesWithoutUsableTls) {
  const CertAndKey valid = makeCertificate(-DAY, 90 * DAY);
  const CertAndKey other = makeCertificate(-DAY, 90 * DAY);
  boost::asio::io_context io;
  // Holds a loopback port bound for the whole test, which the port-taken row points the door at.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  struct Case {
    const char* label;
    std::function<void(EntryDoorTest&)> arrange;
    std::string message;
  } cases[] = {
      {"no TLS settings", [](EntryDoorTest&) {}, "задайте localTls.pfxPath либо localTls.keyPath/localTls.certPath"},
      {"certificate without key",
       [&](EntryDoorTest& t) {
         t.usePem(valid);
         // A certificate path with no key path; the refusal mentions the plain-HTTP option as the
         // alternative.
         t.options.keyPath.clear();
       },
       "localAllowInsecureHttp=true"},
      {"expired an hour ago", [](EntryDoorTest& t) { t.usePem(makeCertificate(-10 * DAY, -3600)); },
       "Сертификат Pyxa Node для рабочих мест просрочен: "},
      {"missing key file",
       [&](EntryDoorTest& t) {
         t.usePem(valid);
         t.options.keyPath = t.dir / "absent.pem";
       },
       "не удалось прочитать файл"},
      {"key of another certificate",
       [&](EntryDoorTest& t) {
         t.usePem(valid);
         // Overwrites the key file with the key of a different pair, so the files exist but do not
         // match.
         test::writeFile(t.dir / "key.pem", other.keyPem);
       },
       "ключ не подходит к сертификату"},
      {"wrong PFX pass phrase",
       [&](EntryDoorTest& t) {
         // The PFX is sealed with one pass phrase and opened with another.
         test::writeFile(t.dir / "door.pfx", test::makePfx(valid, "right"));
         t.options.pfxPath = t.dir / "door.pfx";
         t.options.pfxPassphrase = "wrong";
       },
       "PFX"},
      {"port taken",
       [&](EntryDoorTest& t) {
         t.usePem(valid);
         t.options.port = taken.local_endpoint().port();
       },
       "входная дверь не открылась на 127.0.0.1:" + std::to_string(taken.local_endpoint().port()) +
           " — порт уже занят другой программой"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Options are reset per row so one row's paths or port do not carry into the next.
    options = EntryDoorOptions{};
    options.port = 0;
    c.arrange(*this);
    const std::string message = start();
    // Only a fragment is matched, so the rest of the message can change without breaking the row.
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(door, nullptr);
  }
}

TEST_F(EntryDoorTest, ExpiryWarningAndRuntimeState) {
  struct Case {
    const char* label;
    // notAfterSec is counted from now. Remaining whole days are floored and compared with
    // warnBeforeDays: 30 days and 5 hours gives 30, which is at most 30 and warns, while 31 days
    // and one hour gives 31 and does not.
    std::int64_t notAfterSec;
    double warnBeforeDays;
    const char* warning;  // nullptr: no warning
  } cases[] = {
      {"30 days and some hours under the default", 30 * DAY + 5 * 3600, 30, "истекает через 30 дн. ("},
      {"31 whole days", 31 * DAY + 3600, 30, nullptr},
      {"custom threshold above the rest", 10 * DAY + 3600, 12, "истекает через 10 дн. ("},
      {"custom threshold below the rest", 10 * DAY + 3600, 5, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const CertAndKey pair = makeCertificate(-DAY, c.notAfterSec);
    usePem(pair);
    options.warnBeforeDays = c.warnBeforeDays;
    // Clears the capture on the loop so this row's search sees only its own start.
    loop.call([&] {
      capture.out.str("");
      capture.err.str("");
    });
    ASSERT_EQ(start(), "");
    const std::string lines = logText();
    if (c.warning) {
      EXPECT_NE(lines.find(std::string("ВНИМАНИЕ: сертификат Pyxa Node ") + c.warning), std::string::npos) << lines;
    } else {
      EXPECT_EQ(lines.find("ВНИМАНИЕ"), std::string::npos) << lines;
    }
    const CertificateExpiry expiry = readCertificateExpiry(pair.certPem);
    loop.call([&] {
      // The state records the expiry as an ISO UTC text of the certificate's notAfter, and TLS
      // mode is marked as not insecure.
      EXPECT_EQ(state->localTlsExpiresAt, timeutil::isoUtc(expiry.notAfterMs));
      EXPECT_FALSE(state->localInsecureHttp);
    });
    EXPECT_NE(lines.find("Pyxa Node: слушает рабочие места: https://127.0.0.1:" + std::to_string(port)),
              std::string::npos);
    // Each row gets a new door with its own certificate.
    loop.call([&] {
      door->stop();
      door.reset();
    });
  }
}

TEST_F(EntryDoorTest, PfxAloneServesWithoutReadingExpiry) {
  test::writeFile(dir / "door.pfx", test::makePfx(makeCertificate(-DAY, 5 * DAY), "pass phrase"));
  options.pfxPath = dir / "door.pfx";
  options.pfxPassphrase = "pass phrase";
  // The certificate expires in 5 days, yet no expiry is recorded and no warning is logged when the
  // door is started from a PFX alone.
  ASSERT_EQ(start(), "");
  const auto reply = test::httpRequest(port, true, {});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ok");
  loop.call([&] { EXPECT_FALSE(state->localTlsExpiresAt.has_value()); });
  EXPECT_EQ(logText().find("истекает"), std::string::npos);
}

// Files exported by every Windows in use open, RC2-40 ones through the legacy
// provider loaded on the first failure.
TEST_F(EntryDoorTest, PfxOfEveryWindowsExportOpens) {
  const CertAndKey pair = makeCertificate(-DAY, 5 * DAY);
  test::writeFile(dir / "key.pem", pair.keyPem);
  test::writeFile(dir / "cert.pem", pair.certPem);
  // Each variant is rebuilt from the same key and certificate, and each must start and serve a
  // request over TLS.
  for (const auto& variant : test::pfxVariants()) {
    SCOPED_TRACE(variant.label);
    test::makePfxVariant(variant, dir / "key.pem", dir / "cert.pem", dir / "door.pfx", "pass phrase");
    options = EntryDoorOptions{};
    options.port = 0;
    options.pfxPath = dir / "door.pfx";
    options.pfxPassphrase = "pass phrase";
    ASSERT_EQ(start(), "");
    const auto reply = test::httpRequest(port, true, {});
    EXPECT_EQ(reply.status, 200);
    loop.call([&] {
      door->stop();
      door.reset();
    });
  }
}

TEST_F(EntryDoorTest, PlainHttpOnlyWhenAskedWithWarning) {
  options.insecureHttp = true;
  // A stale expiry value must be cleared when the door starts in plain HTTP mode.
  state->localTlsExpiresAt = "2030-01-01T00:00:00.000Z";
  ASSERT_EQ(start(), "");
  EXPECT_NE(logText().find("ВНИМАНИЕ: Pyxa Node запущен с НЕЗАЩИЩЁННЫМ HTTP для рабочих мест"), std::string::npos);
  loop.call([&] {
    EXPECT_TRUE(state->localInsecureHttp);
    EXPECT_FALSE(state->localTlsExpiresAt.has_value());
  });
  // Over plain HTTP, the forwarded local base is built with the http scheme and the request's Host
  // header.
  const auto reply = test::httpRequest(port, false, {"GET", "/x", {{"Host", "10.1.2.3:3100"}}, "", 20s});
  EXPECT_EQ(reply.status, 200);
  loop.call([&] {
    ASSERT_EQ(handler.forwarded.size(), 1u);
    EXPECT_EQ(handler.forwarded[0].headers.at("x-pyxa-node-local-base"), "http://10.1.2.3:3100");
  });
}

TEST_F(EntryDoorTest, ForwardsTheWholeRequestWithLocalBase) {
  usePem(makeCertificate(-DAY, 90 * DAY));
  options.listenHost = "127.0.0.1";
  ASSERT_EQ(start(), "");
  test::HttpRequest request;
  request.method = "POST";
  request.target = "/api/orders/17?id=5&x=%20";
  // Duplicate X-Dup and Cookie headers, and a client-sent local-base header that the door must
  // replace with its own value.
  request.headers = {{"Host", "192.168.1.20:3100"},  {"X-Dup", "a"},      {"X-Dup", "b"},
                     {"Cookie", "c=1"},              {"Cookie", "d=2"},   {"X-Pyxa-Node-Local-Base", "https://evil"},
                     {"Content-Type", "application/octet-stream"}};
  // The explicit length of 13 keeps the leading NUL byte and the 0xff byte in the body.
  request.body = std::string("\0binary\xff body", 13);
  const auto reply = test::httpRequest(port, true, request);
  EXPECT_EQ(reply.status, 200);
  loop.call([&] {
    ASSERT_EQ(handler.forwarded.size(), 1u);
    const auto& f = handler.forwarded[0];
    EXPECT_EQ(f.method, "POST");
    EXPECT_EQ(f.target, "/api/orders/17?id=5&x=%20");
    EXPECT_EQ(f.body, request.body);
    // Repeated headers are joined with ", ", cookies with "; ", and every header name is
    // lower-cased.
    EXPECT_EQ(f.headers.at("x-dup"), "a, b");
    EXPECT_EQ(f.headers.at("cookie"), "c=1; d=2");
    EXPECT_EQ(f.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(f.headers.at("x-pyxa-node-local-base"), "https://192.168.1.20:3100");
    EXPECT_EQ(f.headers.at("host"), "192.168.1.20:3100");
  });
}

// Every row is answered by the door itself, and none of them reaches forward.
TEST_F(EntryDoorTest, AnswersWithoutForwarding) {
  usePem(makeCertificate(-DAY, 90 * DAY));
  ASSERT_EQ(start(), "");
  struct Case {
    const char* label;
    bool connected, shift;
    std::string request;
    const char* statusLine;
    const char* body;
    int redirects;
  } cases[] = {
      {"GET while the channel is down", false, false, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway", "Pyxa Node: нет связи с Pyxa Server", 0},
      {"a head longer than one read", false, false,
       "GET / HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(6000, 'x') + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway", "Pyxa Node: нет связи с Pyxa Server", 0},
      {"POST while down answers before its body", false, false,
       "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\npartial", "HTTP/1.1 502 Bad Gateway",
       "Pyxa Node: нет связи с Pyxa Server", 0},
      {"shift decision goes to the redirect", false, true, "GET /a?b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 302 Found", "", 1},
      {"body above 64 MiB", true, false, "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 67108865\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "Тело запроса слишком велико", 0},
      {"WebSocket upgrade", true, false,
       "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "Upgrade", 0},
      {"CONNECT tunnel", true, false, "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "CONNECT", 0},
      {"malformed request line", true, false, "NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The handler is reset on the loop before each row so the counts below are per row.
    loop.call([&] {
      handler.connected = c.connected;
      handler.shift = c.shift;
      handler.redirects = 0;
      handler.forwarded.clear();
    });
    const std::string answer = test::rawExchange(port, true, c.request);
    // rfind at position 0 checks that the answer starts with the status line.
    EXPECT_EQ(answer.rfind(c.statusLine, 0), 0u) << answer;
    EXPECT_NE(answer.find(c.body), std::string::npos) << answer;
    loop.call([&] {
      EXPECT_EQ(handler.redirects, c.redirects);
      EXPECT_TRUE(handler.forwarded.empty());
    });
  }
}

// Shows that an answer written later streams in chunks, that writes after end are refused, and
// that a client leaving early fires onGone.
TEST_F(EntryDoorTest, StreamsALaterAnswerAndNoticesAWorkstationThatLeaves) {
  usePem(makeCertificate(-DAY, 90 * DAY));
  handler.answerAtOnce = false;
  ASSERT_EQ(start(), "");

  // The client runs on its own thread because its reply only comes after the test answers on the
  // loop.
  std::thread client([&] {
    const auto reply = test::httpRequest(port, true, {"GET", "/stream", {}, "", 20s});
    EXPECT_EQ(reply.status, 207);
    EXPECT_EQ(reply.header("transfer-encoding"), "chunked");
    EXPECT_EQ(reply.header("x-a"), "1");
    EXPECT_EQ(reply.body, "first-second");
  });
  ASSERT_TRUE(test::waitFor([&] { return loop.call([&] { return handler.forwarded.size() == 1; }); }));
  loop.call([&] {
    auto& res = handler.forwarded[0].res;
    // No content-length is given, so the door sends the body chunked, and the client reassembles
    // it as first-second.
    EXPECT_TRUE(res->writeHead(207, {{"x-a", "1"}}));
    EXPECT_TRUE(res->write("first-"));
    EXPECT_TRUE(res->write("second"));
    EXPECT_TRUE(res->end());
    // Once end() is called, a further write returns false and adds nothing to the body.
    EXPECT_FALSE(res->write("late"));
  });
  client.join();
  // A response that was completed normally never fires onGone.
  EXPECT_EQ(loop.call([&] { return handler.gone; }), 0);

  // A workstation that sends its request and leaves before the answer.
  test::rawExchange(port, true, "GET /leave HTTP/1.1\r\nHost: a\r\n\r\n", 300ms);
  ASSERT_TRUE(test::waitFor([&] { return loop.call([&] { return handler.gone == 1; }); }));
  loop.call([&] {
    ASSERT_EQ(handler.forwarded.size(), 2u);
    auto& res = handler.forwarded[1].res;
    // After the client has gone, the response counts as finished and refuses a head.
    EXPECT_TRUE(res->finished());
    EXPECT_FALSE(res->writeHead(200, {}));  // nothing is written to the gone workstation
  });
}

// Heads with an out-of-range status, a bad header name, or a header value holding a line break are
// refused with false, and nothing is sent.
TEST_F(EntryDoorTest, RefusedAnswerHeadsAreReported) {
  usePem(makeCertificate(-DAY, 90 * DAY));
  handler.answerAtOnce = false;
  ASSERT_EQ(start(), "");
  struct Case {
    const char* label;
    int status;
    HeaderList headers;
  } cases[] = {
      {"status below 200", 99, {}},
      {"header name with a space", 200, {{"bad name", "x"}}},
      {"header value with a line break", 200, {{"x-a", "a\r\nx-injected: 1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each client waits at most 2 seconds, and abort() below ends it sooner.
    std::thread client([&] { test::rawExchange(port, true, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 2s); });
    ASSERT_TRUE(test::waitFor([&] { return loop.call([&] { return !handler.forwarded.empty(); }); }));
    loop.call([&] {
      // A copy of the handle is taken before the list is cleared, so it stays valid for the rest
      // of the call.
      auto res = handler.forwarded.back().res;
      EXPECT_FALSE(res->writeHead(c.status, c.headers));
      EXPECT_FALSE(res->headersSent());
      res->abort();
      handler.forwarded.clear();
    });
    client.join();
  }
}

TEST_F(EntryDoorTest, RenewedCertificateIsTakenWithoutRestart) {
  usePem(makeCertificate(-DAY, 40 * DAY));
  // Polls the key and certificate files every 100 ms, so a rewrite is noticed within a few polls.
  options.filePoll = 100ms;
  ASSERT_EQ(start(), "");
  // The expiry text of the certificate the door presents in a live handshake.
  const std::string before = test::servedCertificateExpiry(port);

  const CertAndKey renewed = makeCertificate(-DAY, 400 * DAY);
  test::writeFile(dir / "key.pem", renewed.keyPem);
  test::writeFile(dir / "cert.pem", renewed.certPem);
  // Key and certificate are both rewritten; the reload is confirmed by its log line, and then the
  // new certificate is checked in a handshake and in the state.
  ASSERT_TRUE(test::waitFor([&] {
    return logText().find("Pyxa Node: продлённый HTTPS-сертификат рабочих мест перечитан без перезапуска") !=
           std::string::npos;
  }));
  const CertificateExpiry expiry = readCertificateExpiry(renewed.certPem);
  EXPECT_EQ(test::servedCertificateExpiry(port), expiry.text);
  EXPECT_NE(expiry.text, before);
  loop.call([&] { EXPECT_EQ(state->localTlsExpiresAt, timeutil::isoUtc(expiry.notAfterMs)); });

  // A certificate that does not match the key is refused; the renewed one stays.
  test::writeFile(dir / "cert.pem", makeCertificate(-DAY, 800 * DAY).certPem);
  // A certificate that does not match the current key is logged as a failed reload, and the door
  // keeps serving the renewed pair.
  ASSERT_TRUE(test::waitFor(
      [&] { return logText().find("Pyxa Node: не удалось перечитать HTTPS-сертификат — ") != std::string::npos; }));
  EXPECT_EQ(test::servedCertificateExpiry(port), expiry.text);

  // The daily check reports an expired file and changes nothing else.
  loop.call([&] { door->stop(); });  // no more polls racing the check
  // The certificate file now holds a certificate that expired a minute ago.
  test::writeFile(dir / "cert.pem", makeCertificate(-10 * DAY, -60).certPem);
  // The check runs at once instead of waiting a day. It logs the expiry but leaves the recorded
  // expiry as it was.
  loop.call([&] { door->checkCertificateNow(); });
  EXPECT_NE(logText().find("Pyxa Node: проверка HTTPS-сертификата — Сертификат Pyxa Node для рабочих мест просрочен"),
            std::string::npos);
  loop.call([&] { EXPECT_EQ(state->localTlsExpiresAt, timeutil::isoUtc(expiry.notAfterMs)); });
}

// What a workstation does wrong, each from an address of its own (all on
// loopback): the log names it once per address and minute, and a plain close
// leaves no line.
TEST_F(EntryDoorTest, FailedConnectionsAreLoggedOncePerAddress) {
  namespace asio = boost::asio;
  namespace ssl = boost::asio::ssl;
  usePem(makeCertificate(-DAY, 90 * DAY));
  ASSERT_EQ(start(), "");
  // Binds each socket to a chosen 127.0.0.x source, so the door sees a different peer address per
  // row, all on loopback.
  auto connectFrom = [&](asio::io_context& io, const char* address) {
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address(address), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    return socket;
  };
  // Reads until the door closes the connection (or a few seconds pass).
  auto drain = [](asio::ip::tcp::socket& socket) {
    // Blocking reads with a 5-second receive timeout; the loop ends at the first error, whether
    // end of stream or timeout.
    socket.non_blocking(false);
    const timeval limit{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char sink[4096];
    boost::system::error_code ec;
    while (!ec) socket.read_some(asio::buffer(sink), ec);
  };
  struct Case {
    const char* label;
    const char* address;
    std::function<void(asio::io_context&, const char*)> act;
    const char* line;  // nullptr: no line for this address
  } cases[] = {
      {"plain HTTP to the TLS door, twice", "127.0.0.2",
       [&](asio::io_context& io, const char* address) {
         // Two plain-HTTP attempts from one address must still produce just one line.
         for (int i = 0; i < 2; ++i) {
           auto socket = connectFrom(io, address);
           asio::write(socket, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: a\r\n\r\n")));
           drain(socket);
         }
       },
       "Pyxa Node: рабочее место 127.0.0.2 — TLS-рукопожатие не удалось: "},
      {"a client that does not trust the certificate", "127.0.0.3",
       [&](asio::io_context& io, const char* address) {
         ssl::context ctx(ssl::context::tls_client);
         ctx.set_verify_mode(ssl::verify_peer);  // no roots: the door's certificate is refused
         ssl::stream<asio::ip::tcp::socket> stream(connectFrom(io, address), ctx);
         boost::system::error_code ec;
         stream.handshake(ssl::stream_base::client, ec);
         // The handshake must fail on the client side, since the context has no roots to trust the
         // door's certificate.
         EXPECT_TRUE(ec);
         drain(stream.next_layer());
       },
       "Pyxa Node: рабочее место 127.0.0.3 — TLS-рукопожатие не удалось: "},
      {"bytes that are no TLS record after the handshake", "127.0.0.4",
       [&](asio::io_context& io, const char* address) {
         ssl::context ctx(ssl::context::tls_client);
         ssl::stream<asio::ip::tcp::socket> stream(connectFrom(io, address), ctx);
         stream.handshake(ssl::stream_base::client);
         // Raw bytes after a good handshake, bypassing TLS, so the door fails when reading, not
         // during the handshake.
         asio::write(stream.next_layer(), asio::buffer(std::string(64, 'x')));
         drain(stream.next_layer());
       },
       "Pyxa Node: рабочее место 127.0.0.4 — ошибка чтения: "},
      {"connect and close", "127.0.0.5",
       [&](asio::io_context& io, const char* address) { connectFrom(io, address).close(); }, nullptr},
      {"TLS, a request, then close without close_notify", "127.0.0.6",
       [&](asio::io_context& io, const char* address) {
         // A full exchange, then a TCP close with no TLS close_notify. It must leave no line and
         // no stream-truncated text.
         ssl::context ctx(ssl::context::tls_client);
         ssl::stream<asio::ip::tcp::socket> stream(connectFrom(io, address), ctx);
         stream.handshake(ssl::stream_base::client);
         asio::write(stream, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: a\r\n\r\n")));
         char reply[256];
         stream.read_some(asio::buffer(reply));
         stream.next_layer().close();
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row uses a fresh io_context; its sockets close when the row's act returns.
    asio::io_context io;
    c.act(io, c.address);
  }
  // The last case's close reaches the door after the others' lines.
  std::this_thread::sleep_for(300ms);
  // One snapshot of the log, taken after the pause, is used for all rows.
  const std::string text = logText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string who = std::string("рабочее место ") + c.address + " ";
    std::size_t lines = 0;
    for (std::size_t at = text.find(who); at != std::string::npos; at = text.find(who, at + 1)) ++lines;
    if (c.line) {
      EXPECT_EQ(lines, 1u) << text;
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    } else {
      EXPECT_EQ(lines, 0u) << text;
    }
  }
  // Closing without close_notify must not be logged as a truncated stream from any address.
  EXPECT_EQ(text.find("stream truncated"), std::string::npos) << text;
}

}  // namespace
}  // namespace pyxa::node
