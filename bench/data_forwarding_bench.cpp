// Forwarding through the data link versus going to the origin directly.
//
// An HTTPS/HTTP origin runs in this program; the built pyxa-central answers
// http_request frames from it and the built pyxa-node forwards its entry
// door's requests to pyxa-central. 64 keep-alive HTTPS clients send small GETs
// for a fixed time, first straight to the origin over HTTPS (the baseline),
// then through the door. Then two more agents that never reach pyxa-central
// compare the door's 502 answers (short outage) with its redirect answers
// (shift mode). Prints requests/s, median and p99 and the ratios.
//
// Usage: data_forwarding_bench [seconds per run, default 4]
#include "common/random.hpp"
#include "tests/integration/support/program.hpp"
#include "tests/pyxa-node/support/door_support.hpp"
#include "tests/support/test_env.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace json = boost::json;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kClients = 64;

// ---- the origin ----------------------------------------------------------------

template <class Stream>
asio::awaitable<void> serveOrigin(Stream stream) {
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "small answer from the origin";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> acceptOrigin(tcp::acceptor& acceptor, asio::ssl::context* tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    if (tls) {
      asio::co_spawn(acceptor.get_executor(),
                     serveOrigin(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls)),
                     asio::detached);
    } else {
      asio::co_spawn(acceptor.get_executor(), serveOrigin(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }
}

// ---- the load --------------------------------------------------------------------

struct Figures {
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  std::uint64_t other = 0;  // answers with an unexpected status
  std::vector<double> latenciesMs;
  double seconds = 0;
  double rate() const { return static_cast<double>(requests) / seconds; }
  double percentile(double p) {
    if (latenciesMs.empty()) return 0;
    std::sort(latenciesMs.begin(), latenciesMs.end());
    return latenciesMs[static_cast<std::size_t>(p * static_cast<double>(latenciesMs.size() - 1))];
  }
};

asio::awaitable<void> client(asio::ssl::context& ctx, int port, Clock::time_point end, int expected, Figures& f) {
  auto ex = co_await asio::this_coro::executor;
  while (Clock::now() < end) {
    beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
    beast::get_lowest_layer(stream).expires_after(20s);
    auto [cec] = co_await beast::get_lowest_layer(stream).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
        asio::as_tuple(asio::use_awaitable));
    if (!cec)
      std::tie(cec) = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (cec) {
      ++f.errors;
      continue;
    }
    beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    while (Clock::now() < end) {
      http::request<http::empty_body> req{http::verb::get, "/small?id=5", 11};
      req.set(http::field::host, "127.0.0.1");
      const auto t0 = Clock::now();
      beast::get_lowest_layer(stream).expires_after(20s);
      auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
      http::response<http::string_body> res;
      boost::system::error_code rec = wec;
      if (!wec) std::tie(rec, std::ignore) = co_await http::async_read(stream, buffer, res, asio::as_tuple(asio::use_awaitable));
      if (rec) {
        ++f.errors;
        break;
      }
      f.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      ++f.requests;
      if (res.result_int() != static_cast<unsigned>(expected)) ++f.other;
      if (!res.keep_alive()) break;
    }
  }
}

Figures load(int port, int expected, std::chrono::seconds duration) {
  asio::io_context io(1);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  Figures f;
  const auto start = Clock::now();
  const auto end = start + duration;
  for (int i = 0; i < kClients; ++i) asio::co_spawn(io, client(ctx, port, end, expected, f), asio::detached);
  io.run();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

void report(const char* label, Figures& f) {
  std::printf("%-44s %9.0f req/s   median %7.2f ms   p99 %7.2f ms   (%llu requests, %llu errors, %llu unexpected)\n",
              label, f.rate(), f.percentile(0.5), f.percentile(0.99), static_cast<unsigned long long>(f.requests),
              static_cast<unsigned long long>(f.errors), static_cast<unsigned long long>(f.other));
}

std::filesystem::path programDir() { return std::filesystem::canonical("/proc/self/exe").parent_path(); }

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration(argc > 1 ? std::max(1, std::atoi(argv[1])) : 4);
  const auto bin = programDir().parent_path() / "bin";
  pyxa::test::TempDir dir;

  // The origin: plain HTTP for pyxa-central, HTTPS for the direct baseline.
  const pyxa::test::CertAndKey pair = pyxa::test::makeCertificate(-86400, 90 * 86400);
  asio::ssl::context originTls(asio::ssl::context::tls_server);
  originTls.use_certificate_chain(asio::buffer(pair.certPem));
  originTls.use_private_key(asio::buffer(pair.keyPem), asio::ssl::context::pem);
  asio::io_context originIo(1);
  tcp::acceptor plain(originIo, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::acceptor secure(originIo, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(originIo, acceptOrigin(plain, nullptr), asio::detached);
  asio::co_spawn(originIo, acceptOrigin(secure, &originTls), asio::detached);
  std::thread originThread([&] { originIo.run(); });

  pyxa::test::writeFile(dir / "node/certs/key.pem", pair.keyPem);
  pyxa::test::writeFile(dir / "node/certs/cert.pem", pair.certPem);
  const std::string secret = pyxa::random::randomToken(32);
  pyxa::test::writeFile(dir / "central.secret", secret + "\n");
  const int controlPort = pyxa::test::freePort(), dataPort = pyxa::test::freePort();
  pyxa::test::Program central(
      {(bin / "pyxa-central").string(), "--control-port", std::to_string(controlPort), "--data-port",
       std::to_string(dataPort), "--secret-file", (dir / "central.secret").string()},
      dir.path(), "central", {{"PYXA_CENTRAL_ORIGIN", "http://127.0.0.1:" + std::to_string(plain.local_endpoint().port())}});

  auto startNode = [&](const std::string& name, int doorPort, json::object extra) {
    json::object config{{"controlHost", "127.0.0.1"},
                        {"controlPort", controlPort},
                        {"dataHost", "127.0.0.1"},
                        {"dataPort", dataPort},
                        {"nodeSecret", secret},
                        {"localHttpPort", doorPort},
                        {"localTls", {{"keyPath", "certs/key.pem"}, {"certPath", "certs/cert.pem"}}},
                        {"logFile", "logs/" + name + ".log"}};
    for (auto& m : extra) config[m.key()] = m.value();
    pyxa::test::writeFile(dir / ("node/" + name + ".json"), json::serialize(config));
    return std::make_unique<pyxa::test::Program>(
        std::vector<std::string>{(bin / "pyxa-node").string(), (dir / ("node/" + name + ".json")).string()},
        dir.path(), name);
  };
  const int doorPort = pyxa::test::freePort();
  auto node = startNode("forwarding", doorPort, {});
  if (!central.waitForOut("data listening on", 10s) ||
      !node->waitForOut("Pyxa Node (данные): подключён к Pyxa Server", 20s)) {
    std::fprintf(stderr, "the data link did not come up:\n%s%s\n", central.err().c_str(), node->err().c_str());
    return 1;
  }

  std::printf("%d keep-alive HTTPS clients, small GETs, %lld s per run\n", kClients,
              static_cast<long long>(duration.count()));
  Figures direct = load(secure.local_endpoint().port(), 200, duration);
  report("direct to the origin (HTTPS)", direct);
  Figures forwarded = load(doorPort, 200, duration);
  report("door -> agent -> pyxa-central -> origin", forwarded);
  std::printf("forwarded/direct: throughput %.2f, median latency %.2fx, p99 latency %.2fx\n",
              forwarded.rate() / direct.rate(), forwarded.percentile(0.5) / direct.percentile(0.5),
              forwarded.percentile(0.99) / direct.percentile(0.99));
  node.reset();

  // Agents whose data server is unreachable: one still in a short outage (502),
  // one in shift mode (302 to the shift service).
  const int port502 = pyxa::test::freePort(), port302 = pyxa::test::freePort();
  json::object nowhere{{"dataPort", pyxa::test::freePort()}, {"controlPort", pyxa::test::freePort()}};
  json::object shortOutage = nowhere, shift = nowhere;
  shortOutage["shiftSwitchThresholdMs"] = 3600000;
  shift["shiftSwitchThresholdMs"] = 0;
  shift["shiftAddress"] = "https://127.0.0.1:3200/";
  auto down = startNode("down", port502, shortOutage);
  auto shifted = startNode("shift", port302, shift);
  if (!down->waitForOut("слушает рабочие места", 10s) || !shifted->waitForOut("слушает рабочие места", 10s)) {
    std::fprintf(stderr, "the outage agents did not start\n");
    return 1;
  }
  // Alternating halves, so that a neighbour's load on the machine falls on both alike.
  Figures bad, redirect;
  auto add = [](Figures& into, Figures part) {
    into.requests += part.requests;
    into.errors += part.errors;
    into.other += part.other;
    into.seconds += part.seconds;
    into.latenciesMs.insert(into.latenciesMs.end(), part.latenciesMs.begin(), part.latenciesMs.end());
  };
  const auto half = std::max<std::chrono::seconds>(1s, duration / 2);
  for (int round = 0; round < 2; ++round) {
    add(bad, load(port502, 502, half));
    add(redirect, load(port302, 302, half));
  }
  report("502 answers (channel down, short outage)", bad);
  report("302 answers (shift mode)", redirect);
  std::printf("redirect/502: throughput %.2f, median latency %.2fx\n", redirect.rate() / bad.rate(),
              redirect.percentile(0.5) / bad.percentile(0.5));

  originIo.stop();
  originThread.join();
  return 0;
}
