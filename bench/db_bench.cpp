// Rows per second of a 200,000-row SELECT: libpq fetching the rows directly
// against LocalDb producing the chunked db_query_result frames and the
// receiver decoding them back (base64, join, JSON), in the same run on a
// throwaway cluster. Then the whole way: a stand-in data server on its own
// thread sends db_query over a WebSocket connection to the agent's data
// client (on another thread), which answers from LocalDb; the stand-in decodes
// the frames as they arrive. The agent thread's CPU time and first-touch page
// faults per answer are shown beside it.
//
// Usage: db_bench [rows] [rounds]   (defaults 200000 and 5)
#include "common/base64_append.hpp"
#include "pyxa-node/data/data_client.hpp"
#include "pyxa-node/db/local_db.hpp"
#include "pyxa-node/logger.hpp"
#include "pyxa-node/runtime_state.hpp"
#include "pyxa-node/net/ws_connection.hpp"
#include "pyxa-node/net/ws_handshake.hpp"
#include "tests/pyxa-node/support/door_support.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/test_env.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/serialize.hpp>
#include <libpq-fe.h>

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

const char* const kQuery = "SELECT id, code, name, qty, created, flag FROM bench_rows";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// libpq on an open blocking connection, every value read once.
std::size_t fetchDirect(PGconn* conn, std::size_t& bytes) {
  PGresult* r = PQexec(conn, kQuery);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) throw std::runtime_error(PQresultErrorMessage(r));
  const int rows = PQntuples(r);
  const int columns = PQnfields(r);
  bytes = 0;
  for (int i = 0; i < rows; ++i) {
    for (int c = 0; c < columns; ++c) bytes += std::char_traits<char>::length(PQgetvalue(r, i, c));
  }
  PQclear(r);
  return static_cast<std::size_t>(rows);
}

// The receiver's side of a chunked reply: each decoded piece goes to a
// streaming parser that builds the rows in one arena, so the joined payload is
// never held as text. Gives the row count at the end frame. As a server taking
// many replies would, it keeps its memory from one reply to the next: each
// frame is parsed into a reused scratch buffer, and the rows into a reused
// arena sized from the start frame's byte count (the first reply pays for
// touching those pages, later ones do not).
class ReplyDecoder {
 public:
  // Takes one frame; true once the reply is complete.
  bool feed(std::string_view text) {
    if (frameScratch_.size() < text.size() * 2 + 4096) frameScratch_.resize(text.size() * 2 + 4096);
    json::monotonic_resource frameArena(frameScratch_.data(), frameScratch_.size());
    const json::value frame = json::parse(text, &frameArena);
    const json::object& f = frame.as_object();
    const auto& type = f.at("type").as_string();
    if (type == "db_query_result_start") {
      expected_ = f.at("bytes").to_number<std::size_t>();
      received_ = 0;
      // The rows take about four times their JSON text as values.
      if (rowScratch_.size() < expected_ * 4) rowScratch_.resize(expected_ * 4);
      arena_.emplace(rowScratch_.data(), rowScratch_.size());
      parser_.reset(&*arena_);
    } else if (type == "db_query_result_chunk") {
      piece_.clear();
      if (!pyxa::encoding::appendBase64Decoded(piece_, f.at("data").as_string())) {
        throw std::runtime_error("chunk is not base64");
      }
      received_ += piece_.size();
      parser_.write(piece_);
    } else if (type == "db_query_result_end") {
      if (received_ != expected_) throw std::runtime_error("payload length differs from the start frame");
      parser_.finish();
      json::value decoded = parser_.release();
      rows_ = decoded.at("rows").as_array().size();
      return true;
    } else if (type == "db_query_result") {
      throw std::runtime_error("expected a chunked reply: " + json::serialize(f).substr(0, 200));
    }
    return false;
  }
  std::size_t rows() const { return rows_; }

 private:
  std::vector<unsigned char> frameScratch_, rowScratch_;
  std::optional<boost::json::monotonic_resource> arena_;
  boost::json::stream_parser parser_;
  std::string piece_;
  std::size_t expected_ = 0, received_ = 0, rows_ = 0;
};

// Through LocalDb: the frames as the data channel sends them (`agent`), each
// decoded as the receiver does (`receiver`): the two times add up per frame.
// Returns the decoded row count.
std::size_t fetchThroughAgent(boost::asio::io_context& io, pyxa::node::LocalDb& db, ReplyDecoder& decoder,
                              std::size_t& wireBytes, double& agent, double& receiver) {
  auto t0 = Clock::now();
  std::optional<pyxa::node::DbReply> reply;
  boost::asio::co_spawn(io,
                        db.handleFrame(json::object{{"type", "db_query"}, {"request_id", 1}, {"sql", kQuery}},
                                       std::size_t(1) << 30),
                        [&](std::exception_ptr e, pyxa::node::DbReply r) {
                          if (e) std::rethrow_exception(e);
                          reply.emplace(std::move(r));
                        });
  io.restart();
  while (!reply) io.run_one();
  agent = seconds(Clock::now() - t0);
  receiver = 0;

  wireBytes = 0;
  for (;;) {
    auto t1 = Clock::now();
    auto frame = reply->next();
    auto t2 = Clock::now();
    agent += seconds(t2 - t1);
    if (!frame) break;
    wireBytes += frame->size();
    decoder.feed(*frame);
    receiver += seconds(Clock::now() - t2);
  }
  return decoder.rows();
}

// CPU seconds and minor page faults of the calling thread so far.
struct ThreadUsage {
  double cpu = 0;
  long faults = 0;
};
ThreadUsage threadUsage() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {secs(u.ru_utime) + secs(u.ru_stime), u.ru_minflt};
}

// A stand-in for the server's data side on its own thread: takes the agent's
// data connection, sends one db_query at a time and decodes the reply as its
// frames arrive.
class StandIn {
 public:
  StandIn() : acceptor_(loop_.io(), {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    loop_.call([] { pthread_setname_np(pthread_self(), "stand-in"); });
    boost::asio::co_spawn(loop_.io(), accept(), boost::asio::detached);
  }
  ~StandIn() {
    loop_.call([&] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      if (conn_) conn_->abort();
      conn_.reset();
    });
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  bool waitConnected(std::chrono::seconds limit) {
    return hello_.wait_for(limit) == std::future_status::ready;
  }
  // Sends the query and waits for the decoded rows.
  std::size_t query(std::int64_t id) {
    std::promise<std::size_t> done;
    auto rows = done.get_future();
    loop_.call([&] {
      done_ = &done;
      conn_->send(json::serialize(json::object{{"type", "db_query"}, {"request_id", id}, {"sql", kQuery}}));
    });
    return rows.get();
  }

 private:
  boost::asio::awaitable<void> accept() {
    auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    auto stream = pyxa::node::makeTcpStream(std::move(socket));
    auto handshake = co_await pyxa::node::acceptServerHandshake(*stream);
    if (handshake.error) co_return;
    conn_ = pyxa::node::WebSocketConnection::make(std::move(stream), pyxa::node::WebSocketConnection::Role::server);
    pyxa::node::WebSocketConnection::Handlers handlers;
    handlers.onMessage = [this](std::string data, bool) {
      if (!helloSeen_) {
        helloSeen_ = true;
        helloDone_.set_value();
        return;
      }
      try {
        if (decoder_.feed(data) && done_) std::exchange(done_, nullptr)->set_value(decoder_.rows());
      } catch (...) {
        if (done_) std::exchange(done_, nullptr)->set_exception(std::current_exception());
      }
    };
    conn_->setHandlers(std::move(handlers));
    conn_->start();
  }

  pyxa::test::IoThread loop_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<pyxa::node::WebSocketConnection> conn_;
  bool helloSeen_ = false;
  std::promise<void> helloDone_;
  std::future<void> hello_ = helloDone_.get_future();
  std::promise<std::size_t>* done_ = nullptr;
  ReplyDecoder decoder_;
};


}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::stol(argv[1]) : 200'000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  try {
    pyxa::test::PgCluster cluster;
    cluster.createDatabase("bench");
    cluster.psql("bench",
                 "CREATE TABLE bench_rows (id integer, code bigint, name text, qty numeric, created timestamptz, "
                 "flag boolean); "
                 "INSERT INTO bench_rows SELECT g, g::bigint * 1000003, 'изделие ' || g, (g % 1000) / 7.0, "
                 "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 minute', g % 2 = 0 "
                 "FROM generate_series(1, " + std::to_string(rows) + ") g; ANALYZE bench_rows;");
    PGconn* conn = PQconnectdb(cluster.conninfo("bench").c_str());
    if (PQstatus(conn) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn));

    boost::asio::io_context io;
    pyxa::pg::PoolOptions options;
    options.connect.host = cluster.host();
    options.connect.port = std::to_string(cluster.port());
    options.connect.database = "bench";
    options.connect.user = cluster.superuser();
    pyxa::node::LocalDb db(io.get_executor(), options, {});

    // The agent's data client on its own loop, connected to the stand-in.
    StandIn standIn;
    pyxa::test::TempDir dir;
    const pyxa::test::CertAndKey pair = pyxa::test::makeCertificate(-86400, 90 * 86400);
    pyxa::test::writeFile(dir / "key.pem", pair.keyPem);
    pyxa::test::writeFile(dir / "cert.pem", pair.certPem);
    pyxa::node::NodeSettings settings;
    settings.baseDir = dir.path();
    settings.values = json::parse(R"({"dataHost":"127.0.0.1","tls":false,"localHttpPort":0,
      "localTls":{"keyPath":"key.pem","certPath":"cert.pem"},"maxDbResponseBytes":1073741824})").as_object();
    settings.values["dataPort"] = standIn.port();
    auto state = std::make_shared<pyxa::node::RuntimeState>();
    state->dataToken = "bench";
    std::ostringstream logOut, logErr;
    pyxa::test::IoThread agentLoop;
    auto log = std::make_shared<pyxa::node::Logger>(dir / "node.log", pyxa::node::LOG_DEFAULT_MAX_BYTES, &logOut,
                                                    &logErr);
    // Named threads, so that a profile of this run tells the two sides apart.
    auto client = agentLoop.call([&] {
      pthread_setname_np(pthread_self(), "agent");
      auto local = std::make_shared<pyxa::node::LocalDb>(agentLoop.io().get_executor(), options, pyxa::node::DbLog{});
      auto c = pyxa::node::PyxaNodeDataClient::create(agentLoop.io(), settings, state, log, local);
      c->start();
      return c;
    });
    if (!standIn.waitConnected(std::chrono::seconds(20))) throw std::runtime_error("the data channel did not connect");

    std::vector<double> direct, agent, receiver, total, pooled, channel, channelCpu, channelFaults;
    std::size_t valueBytes = 0, wireBytes = 0;
    ReplyDecoder decoder;  // one receiver for every round, like the stand-in's
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      if (fetchDirect(conn, valueBytes) != static_cast<std::size_t>(rows)) throw std::runtime_error("direct rows");
      auto t1 = Clock::now();
      double agentSeconds = 0, receiverSeconds = 0;
      if (fetchThroughAgent(io, db, decoder, wireBytes, agentSeconds, receiverSeconds) != static_cast<std::size_t>(rows)) {
        throw std::runtime_error("agent rows");
      }
      auto t2 = Clock::now();
      std::optional<pyxa::node::QueryOutcome> outcome;
      boost::asio::co_spawn(io, db.query(kQuery), [&](std::exception_ptr, pyxa::node::QueryOutcome o) { outcome = o; });
      io.restart();
      while (!outcome) io.run_one();
      if (outcome->error || outcome->result.size() != static_cast<std::size_t>(rows)) throw std::runtime_error("query");
      auto t3 = Clock::now();
      direct.push_back(seconds(t1 - t0));
      total.push_back(seconds(t2 - t1));
      agent.push_back(agentSeconds);
      receiver.push_back(receiverSeconds);
      pooled.push_back(seconds(t3 - t2));

      const ThreadUsage u0 = agentLoop.call(threadUsage);
      const auto c0 = Clock::now();
      if (standIn.query(i) != static_cast<std::size_t>(rows)) throw std::runtime_error("channel rows");
      channel.push_back(seconds(Clock::now() - c0));
      const ThreadUsage u1 = agentLoop.call(threadUsage);
      channelCpu.push_back(u1.cpu - u0.cpu);
      channelFaults.push_back(static_cast<double>(u1.faults - u0.faults));
    }
    agentLoop.call([&] {
      client->stop();
      client.reset();
    });
    db.end();
    PQfinish(conn);
    const auto median = [](std::vector<double>& v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    // Rows per second of the slowest and the fastest round.
    const auto spread = [&](std::vector<double>& v) {
      std::sort(v.begin(), v.end());
      char text[64];
      std::snprintf(text, sizeof text, "rounds %.0f..%.0f rows/s", rows / v.back(), rows / v.front());
      return std::string(text);
    };
    const double a = median(agent), r = median(receiver), t = median(total);
    const double q = median(pooled);
    const double d = median(direct);
    std::printf("rows: %ld, rounds: %d (medians)\n", rows, rounds);
    std::printf("libpq direct:               %10.0f rows/s  (%.3f s, %zu value bytes; %s)\n", rows / d, d, valueBytes,
                spread(direct).c_str());
    std::printf("LocalDb query alone:        %10.0f rows/s  (%.3f s, fetched, not converted)\n", rows / q, q);
    std::printf("LocalDb frames (agent):     %10.0f rows/s  (%.3f s, %zu bytes on the wire; %s)\n", rows / a, a,
                wireBytes, spread(agent).c_str());
    std::printf("receiver decoding:          %10.0f rows/s  (%.3f s)\n", rows / r, r);
    std::printf("frames + decoding:          %10.0f rows/s  (%.3f s)\n", rows / t, t);
    std::printf("ratio agent/direct: %.2f   ratio frames+decoding/direct: %.2f\n", d / a, d / t);
    const double c = median(channel), cpu = median(channelCpu), faults = median(channelFaults);
    std::printf("through the data channel:   %10.0f rows/s  (%.3f s; agent thread %.3f s CPU, %.0f page faults; %s)\n",
                rows / c, c, cpu, faults, spread(channel).c_str());
    std::printf("ratio channel/direct: %.2f\n", d / c);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "db_bench: %s\n", e.what());
    return 1;
  }
}
