// Forwarding through the data link versus going to the origin directly.
//
// An HTTPS/HTTP origin runs in this program; the built pyxa-central answers
// http_request frames from it and the built pyxa-node forwards its entry
// door's requests to pyxa-central. 64 keep-alive HTTPS clients send small GETs
// for a fixed time, first straight to the origin over HTTPS (the baseline),
// then through the door. Then two more agents that never reach pyxa-central
// compare the door's 502 answers (short outage) with its redirect answers
// (shift mode), in alternating rounds, with each agent's CPU time per answer.
// Prints requests/s, median and p99 and the ratios, and the
// agent's CPU time per forwarded request beside the origin's per direct one.
// Large bodies: a 32 MiB POST that the origin echoes, through the door and
// straight to the origin over HTTPS, and a fresh agent's peak resident memory
// (VmHWM) during a 64 MiB upload as a multiple of the body. A 32 MiB upload
// through a plain HTTP door with a small answer: the agent's CPU time beside
// CPython's C base64 encoding of the same bytes. One client alone: the median
// latency the forwarding adds to a GET. Many idle keep-alive connections on a
// fresh agent's door: its memory per connection, and one active client's p99
// with them open against its p99 alone.
//
// Usage: data_forwarding_bench [seconds per run, default 4] [large POST rounds, default 3] [parts]
// where parts, comma-separated, picks what runs (for profiling one of them):
// get, alone, post, peak, upload, idle, outage; all of them by default.
#include "common/random.hpp"
#include "platform/platform.hpp"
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

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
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

constexpr std::uint64_t kLargestBody = 128ull << 20;

// A GET gets a short text; a POST gets its own body back.
template <class Stream>
asio::awaitable<void> serveOrigin(Stream stream) {
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  // Room for 64 KiB reads, as a web server reads a body: Beast sizes each read
  // by the buffer's free room, a few hundred bytes after a request's header.
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kLargestBody);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    http::request<http::string_body> req = parser.release();
    http::response<http::string_body> res{http::status::ok, req.version()};
    if (req.method() == http::verb::post && req.target() != "/upload") {
      res.set(http::field::content_type, "application/octet-stream");
      res.body() = std::move(req.body());
    } else {
      res.set(http::field::content_type, "text/plain");
      res.body() = "small answer from the origin";
    }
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

Figures load(int port, int expected, std::chrono::seconds duration, int clients = kClients) {
  asio::io_context io(1);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  Figures f;
  const auto start = Clock::now();
  const auto end = start + duration;
  for (int i = 0; i < clients; ++i) asio::co_spawn(io, client(ctx, port, end, expected, f), asio::detached);
  io.run();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

void report(const char* label, Figures& f) {
  std::printf("%-44s %9.0f req/s   median %7.2f ms   p99 %7.2f ms   (%llu requests, %llu errors, %llu unexpected)\n",
              label, f.rate(), f.percentile(0.5), f.percentile(0.99), static_cast<unsigned long long>(f.requests),
              static_cast<unsigned long long>(f.errors), static_cast<unsigned long long>(f.other));
}

// ---- large bodies and the agent's own use ------------------------------------------

// One POST of `body` on a fresh HTTPS connection; the seconds until the whole
// echo has arrived, or a negative value when the answer is not the body.
double postEcho(int port, const std::string& body) {
  asio::io_context io(1);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
  beast::get_lowest_layer(stream).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  stream.handshake(asio::ssl::stream_base::client);
  http::request<http::string_body> req{http::verb::post, "/echo", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/octet-stream");
  req.body() = body;
  req.prepare_payload();
  const auto t0 = Clock::now();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kLargestBody);
  http::read(stream, buffer, parser);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto& res = parser.get();
  if (res.result_int() != 200 || res.body() != body) {
    std::fprintf(stderr, "POST answer %u with %zu bytes instead of the %zu sent\n", res.result_int(), res.body().size(),
                 body.size());
    return -1;
  }
  boost::system::error_code ec;
  stream.shutdown(ec);
  return seconds;
}

// One POST of `body` to /upload over plain HTTP, answered with a short text;
// false when the answer is not that.
bool plainUpload(int port, const std::string& body) {
  asio::io_context io(1);
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{http::verb::post, "/upload", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/octet-stream");
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  if (res.result_int() != 200 || res.body() != "small answer from the origin") {
    std::fprintf(stderr, "upload answer %u: %s\n", res.result_int(), res.body().c_str());
    return false;
  }
  return true;
}

// CPU seconds that CPython's C base64 takes to encode the bytes of `file`.
double pythonBase64Seconds(const std::filesystem::path& file) {
  const std::string command =
      "python3 -c 'import base64,sys,time; d=open(sys.argv[1],\"rb\").read(); t=time.process_time(); "
      "base64.b64encode(d); print(time.process_time()-t)' " + file.string();
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[64] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  return read ? std::atof(line) : -1;
}

// `count` keep-alive HTTPS connections to the door, each after one GET
// answered; they stay open, unread, while `held` lives.
using HeldStream = beast::ssl_stream<beast::tcp_stream>;
std::size_t openIdle(int port, int count, asio::ssl::context& ctx, asio::io_context& io,
                     std::vector<std::unique_ptr<HeldStream>>& held) {
  int next = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < count) {
      ++next;
      auto stream = std::make_unique<HeldStream>(io, ctx);
      auto [cec] = co_await beast::get_lowest_layer(*stream).async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
          asio::as_tuple(asio::use_awaitable));
      if (!cec)
        std::tie(cec) = co_await stream->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (cec) continue;
      http::request<http::empty_body> req{http::verb::get, "/small?id=5", 11};
      req.set(http::field::host, "127.0.0.1");
      auto [wec, wn] = co_await http::async_write(*stream, req, asio::as_tuple(asio::use_awaitable));
      if (wec) continue;
      beast::flat_buffer buffer;
      http::response<http::string_body> res;
      auto [rec, rn] = co_await http::async_read(*stream, buffer, res, asio::as_tuple(asio::use_awaitable));
      if (!rec && res.result_int() == 200) held.push_back(std::move(stream));
    }
  };
  for (int i = 0; i < 32; ++i) asio::co_spawn(io, worker(), asio::detached);
  io.run();
  io.restart();
  return held.size();
}

// The pid of the running program `program` whose command line holds `text`.
int pidOf(const std::string& text, const std::string& program = "pyxa-node") {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos && cmdline.find(program) != std::string::npos) return std::stoi(name);
  }
  return -1;
}

// CPU seconds (user + system) that process `pid` has used.
double processCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status in MiB ("VmHWM", "VmRSS").
double statusMiB(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0;
}

// CPU seconds of the calling thread.
double threadCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration(argc > 1 ? std::max(1, std::atoi(argv[1])) : 4);
  const int largeRounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string parts = argc > 3 ? "," + std::string(argv[3]) + "," : "";
  const auto wanted = [&](const char* part) {
    return parts.empty() || parts.find("," + std::string(part) + ",") != std::string::npos;
  };
  const auto bin = pyxa::platform::programDir().parent_path() / "bin";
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

  const int nodePid = pidOf((dir / "node/forwarding.json").string());
  if (wanted("get")) {
    std::printf("%d keep-alive HTTPS clients, small GETs, %lld s per run\n", kClients,
                static_cast<long long>(duration.count()));
    // The origin's loop thread serves the direct run alone: its CPU time per
    // answer is the baseline for the agent's per forwarded request.
    const auto originCpu = [&] {
      std::promise<double> cpu;
      asio::post(originIo, [&] { cpu.set_value(threadCpuSeconds()); });
      return cpu.get_future().get();
    };
    const double originBefore = originCpu();
    Figures direct = load(secure.local_endpoint().port(), 200, duration);
    const double originUsed = originCpu() - originBefore;
    report("direct to the origin (HTTPS)", direct);
    const double nodeBefore = processCpuSeconds(nodePid);
    Figures forwarded = load(doorPort, 200, duration);
    const double nodeUsed = processCpuSeconds(nodePid) - nodeBefore;
    report("door -> agent -> pyxa-central -> origin", forwarded);
    std::printf("forwarded/direct: throughput %.2f, median latency %.2fx, p99 latency %.2fx\n",
                forwarded.rate() / direct.rate(), forwarded.percentile(0.5) / direct.percentile(0.5),
                forwarded.percentile(0.99) / direct.percentile(0.99));
    const double agentUs = nodeUsed * 1e6 / static_cast<double>(std::max<std::uint64_t>(1, forwarded.requests));
    const double originUs = originUsed * 1e6 / static_cast<double>(std::max<std::uint64_t>(1, direct.requests));
    std::printf("agent CPU per forwarded GET: %.1f us (origin CPU per direct HTTPS GET: %.1f us), ratio %.2f\n", agentUs,
                originUs, agentUs / originUs);
  }

  // One client alone, direct and forwarded in alternating rounds: the latency
  // the forwarding adds to one GET on an otherwise idle link.
  if (wanted("alone")) {
    Figures alone, through;
    for (int round = 0; round < 4; ++round) {
      Figures d = load(secure.local_endpoint().port(), 200, std::max<std::chrono::seconds>(1s, duration / 2), 1);
      Figures f = load(doorPort, 200, std::max<std::chrono::seconds>(1s, duration / 2), 1);
      alone.latenciesMs.insert(alone.latenciesMs.end(), d.latenciesMs.begin(), d.latenciesMs.end());
      through.latenciesMs.insert(through.latenciesMs.end(), f.latenciesMs.begin(), f.latenciesMs.end());
    }
    const double d50 = alone.percentile(0.5), f50 = through.percentile(0.5);
    std::printf("one client: direct median %.3f ms, forwarded median %.3f ms, added median latency %.3f ms\n", d50, f50,
                f50 - d50);
  }

  // Large bodies, alternating so that a neighbour's load falls on both alike.
  const std::string body32 = pyxa::random::randomBytes(32u << 20);
  if (wanted("post")) {
    std::vector<double> directPost, forwardedPost, agentPostCpu, centralPostCpu;
    const int centralPid = pidOf((dir / "central.secret").string(), "pyxa-central");
    for (int round = 0; round < largeRounds; ++round) {
      const double d = postEcho(secure.local_endpoint().port(), body32);
      const double cpu0 = processCpuSeconds(nodePid), central0 = processCpuSeconds(centralPid);
      const double f = postEcho(doorPort, body32);
      agentPostCpu.push_back(processCpuSeconds(nodePid) - cpu0);
      centralPostCpu.push_back(processCpuSeconds(centralPid) - central0);
      if (d < 0 || f < 0) return 1;
      directPost.push_back(d);
      forwardedPost.push_back(f);
    }
    const auto range = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      char text[64];
      std::snprintf(text, sizeof text, "%.0f..%.0f ms", v.front() * 1000, v.back() * 1000);
      return std::string(text);
    };
    std::printf("32 MiB POST echoed: direct median %.0f ms (%s), forwarded median %.0f ms (%s), %d rounds\n",
                median(directPost) * 1000, range(directPost).c_str(), median(forwardedPost) * 1000,
                range(forwardedPost).c_str(), largeRounds);
    std::printf("large POST forwarded/direct: time %.2fx; agent CPU per forwarded 32 MiB POST: median %.0f ms\n",
                median(forwardedPost) / median(directPost), median(agentPostCpu) * 1000);
    std::printf("pyxa-central (the stand-in) CPU per forwarded 32 MiB POST: median %.0f ms\n",
                median(centralPostCpu) * 1000);
  }
  node.reset();

  // A fresh agent takes one 64 MiB upload; its peak resident memory counts
  // everything it held at once for it.
  if (wanted("peak")) {
    const int uploadPort = pyxa::test::freePort();
    auto uploader = startNode("upload", uploadPort, {});
    if (!uploader->waitForOut("Pyxa Node (данные): подключён к Pyxa Server", 20s)) {
      std::fprintf(stderr, "the upload agent did not connect\n");
      return 1;
    }
    const int pid = pidOf((dir / "node/upload.json").string());
    const double idle = statusMiB(pid, "VmHWM");
    const std::string body64 = pyxa::random::randomBytes(64u << 20);
    const double seconds = postEcho(uploadPort, body64);
    if (seconds < 0) return 1;
    const double peak = statusMiB(pid, "VmHWM");
    std::printf("64 MiB upload echoed in %.0f ms: agent peak VmHWM %.0f MiB (%.0f MiB before), %.2fx the body "
                "(aim <= 1.5x); growth %.2fx the body\n",
                seconds * 1000, peak, idle, peak / 64.0, (peak - idle) / 64.0);
  }

  // A 32 MiB upload through a plain HTTP door, answered with a short text:
  // the agent's CPU beside CPython's C base64 encoding of the same bytes.
  if (wanted("upload")) {
    const int plainPort = pyxa::test::freePort();
    auto plainNode = startNode("plain", plainPort, {{"localAllowInsecureHttp", true}});
    if (!plainNode->waitForOut("Pyxa Node (данные): подключён к Pyxa Server", 20s)) {
      std::fprintf(stderr, "the plain HTTP agent did not connect\n");
      return 1;
    }
    const int pid = pidOf((dir / "node/plain.json").string());
    pyxa::test::writeFile(dir / "body32", body32);
    std::vector<double> agent, python;
    for (int round = 0; round < std::max(2, largeRounds); ++round) {
      const double cpu0 = processCpuSeconds(pid);
      if (!plainUpload(plainPort, body32)) return 1;
      agent.push_back(processCpuSeconds(pid) - cpu0);
      python.push_back(pythonBase64Seconds(dir / "body32"));
    }
    std::printf("32 MiB upload, plain HTTP door, small answer: agent CPU median %.0f ms, CPython base64 of the same "
                "bytes median %.0f ms, ratio %.2f\n",
                median(agent) * 1000, median(python) * 1000, median(agent) / median(python));
  }

  // Idle keep-alive workstation connections on a fresh agent's door: its
  // memory per connection, and one active client's p99 with them open
  // against its p99 alone (the door closes idle connections after 15 s, so
  // all of it happens well within that).
  if (wanted("idle")) {
    constexpr int kIdle = 2000;
    const int idlePort = pyxa::test::freePort();
    auto idleNode = startNode("idle", idlePort, {});
    if (!idleNode->waitForOut("Pyxa Node (данные): подключён к Pyxa Server", 20s)) {
      std::fprintf(stderr, "the idle-connections agent did not connect\n");
      return 1;
    }
    const int pid = pidOf((dir / "node/idle.json").string());
    const auto activeFor = std::max<std::chrono::seconds>(1s, duration / 2);
    // One client's p99 swings with whatever else the machine does, so the
    // figures alone and with the idle connections open are taken in
    // alternating rounds and their medians compared. The memory per
    // connection is the first round's, on the fresh agent.
    constexpr int kRounds = 5;
    std::vector<double> p99Alone, p99Busy;
    std::size_t open = 0;
    double rssBefore = 0, rssAfter = 0;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    for (int round = 0; round < kRounds; ++round) {
      p99Alone.push_back(load(idlePort, 200, activeFor, 1).percentile(0.99));
      const double rss = statusMiB(pid, "VmRSS");
      asio::io_context io(1);
      std::vector<std::unique_ptr<HeldStream>> held;
      const std::size_t opened = openIdle(idlePort, kIdle, ctx, io, held);
      if (round == 0) {
        open = opened;
        rssBefore = rss;
        rssAfter = statusMiB(pid, "VmRSS");
      }
      p99Busy.push_back(load(idlePort, 200, activeFor, 1).percentile(0.99));
      std::fprintf(stderr, "round %d: p99 alone %.3f ms, with them %.3f ms\n", round, p99Alone.back(), p99Busy.back());
      held.clear();  // closed: the agent lets them go before the next round
      std::this_thread::sleep_for(500ms);
    }
    const double perConnectionKiB = (rssAfter - rssBefore) * 1024 / static_cast<double>(std::max<std::size_t>(1, open));
    const double alone = median(p99Alone), busy = median(p99Busy);
    std::printf("%zu idle keep-alive connections: agent VmRSS %.1f MiB -> %.1f MiB, %.1f KiB per connection (aim <= 16); "
                "active client p99 %.3f ms alone, %.3f ms with them open (medians of %d alternating rounds), ratio "
                "%.2f (aim <= 1.5)\n",
                open, rssBefore, rssAfter, perConnectionKiB, alone, busy, kRounds, busy / alone);
  }

  // Agents whose data server is unreachable: one still in a short outage (502),
  // one in shift mode (302 to the shift service).
  if (wanted("outage")) {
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
    // Alternating rounds, so that a neighbour's load on the machine falls on
    // both alike; each agent's CPU time per answer is the figure a busy machine
    // disturbs least.
    const int pid502 = pidOf((dir / "node/down.json").string());
    const int pid302 = pidOf((dir / "node/shift.json").string());
    Figures bad, redirect;
    double cpu502 = 0, cpu302 = 0;
    auto add = [](Figures& into, Figures part) {
      into.requests += part.requests;
      into.errors += part.errors;
      into.other += part.other;
      into.seconds += part.seconds;
      into.latenciesMs.insert(into.latenciesMs.end(), part.latenciesMs.begin(), part.latenciesMs.end());
    };
    auto measured = [&](int port, int status, int pid, Figures& into, double& cpu) {
      const double before = processCpuSeconds(pid);
      add(into, load(port, status, std::max<std::chrono::seconds>(1s, duration / 2)));
      cpu += processCpuSeconds(pid) - before;
    };
    // The side measured second in a round comes out a few per cent slower
    // even when both agents answer alike (502 against 502), so the order
    // alternates: 502 first in even rounds, 302 first in odd ones.
    for (int round = 0; round < 4; ++round) {
      if (round % 2 == 0) measured(port502, 502, pid502, bad, cpu502);
      measured(port302, 302, pid302, redirect, cpu302);
      if (round % 2 == 1) measured(port502, 502, pid502, bad, cpu502);
    }
    report("502 answers (channel down, short outage)", bad);
    report("302 answers (shift mode)", redirect);
    const double us502 = cpu502 * 1e6 / static_cast<double>(std::max<std::uint64_t>(1, bad.requests));
    const double us302 = cpu302 * 1e6 / static_cast<double>(std::max<std::uint64_t>(1, redirect.requests));
    std::printf("agent CPU per answer: 302 %.1f us, 502 %.1f us\n", us302, us502);
    std::printf("redirect/502: throughput %.2f, median latency %.2fx, agent CPU per answer %.2fx\n",
                redirect.rate() / bad.rate(), redirect.percentile(0.5) / bad.percentile(0.5), us302 / us502);
  }

  originIo.stop();
  originThread.join();
  return 0;
}
