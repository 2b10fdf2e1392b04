// Rows per second of a 200,000-row SELECT: libpq fetching the rows directly
// against LocalDb producing the chunked db_query_result frames and the
// receiver decoding them back (base64, join, JSON), in the same run on a
// throwaway cluster.
//
// Usage: db_bench [rows] [rounds]   (defaults 200000 and 5)
#include "common/base64_append.hpp"
#include "pyxa-node/local_db.hpp"
#include "tests/support/pg_cluster.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/serialize.hpp>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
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

// Through LocalDb: the frames as the data channel sends them (`agent`), each
// decoded as the receiver does (`receiver`): the two times add up per frame.
// Returns the decoded row count.
std::size_t fetchThroughAgent(boost::asio::io_context& io, pyxa::node::LocalDb& db, std::size_t& wireBytes,
                              double& agent, double& receiver) {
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

  // The receiver feeds each decoded piece to a streaming parser that builds
  // the rows in one arena, so the joined payload is never held as text.
  wireBytes = 0;
  boost::json::monotonic_resource arena;
  boost::json::stream_parser parser(&arena);
  parser.reset(&arena);
  std::string piece;
  std::size_t expected = 0, received = 0;
  for (;;) {
    auto t1 = Clock::now();
    auto frame = reply->next();
    auto t2 = Clock::now();
    agent += seconds(t2 - t1);
    if (!frame) break;
    wireBytes += frame->size();
    json::object f = json::parse(*frame).as_object();
    const auto& type = f.at("type").as_string();
    if (type == "db_query_result_start") {
      expected = f.at("bytes").to_number<std::size_t>();
    } else if (type == "db_query_result_chunk") {
      piece.clear();
      if (!pyxa::encoding::appendBase64Decoded(piece, f.at("data").as_string())) {
        throw std::runtime_error("chunk is not base64");
      }
      received += piece.size();
      parser.write(piece);
    } else if (type == "db_query_result") {
      throw std::runtime_error("expected a chunked reply: " + json::serialize(f).substr(0, 200));
    }
    receiver += seconds(Clock::now() - t2);
  }
  auto t3 = Clock::now();
  if (received != expected) throw std::runtime_error("payload length differs from the start frame");
  parser.finish();
  json::value decoded = parser.release();
  const std::size_t count = decoded.at("rows").as_array().size();
  receiver += seconds(Clock::now() - t3);
  return count;
}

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
    pyxa::node::PoolOptions options;
    options.host = cluster.host();
    options.port = cluster.port();
    options.database = "bench";
    options.user = cluster.superuser();
    pyxa::node::LocalDb db(io.get_executor(), options, {});

    std::vector<double> direct, agent, receiver, total, pooled;
    std::size_t valueBytes = 0, wireBytes = 0;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      if (fetchDirect(conn, valueBytes) != static_cast<std::size_t>(rows)) throw std::runtime_error("direct rows");
      auto t1 = Clock::now();
      double agentSeconds = 0, receiverSeconds = 0;
      if (fetchThroughAgent(io, db, wireBytes, agentSeconds, receiverSeconds) != static_cast<std::size_t>(rows)) {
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
    }
    db.end();
    PQfinish(conn);
    const auto median = [](std::vector<double>& v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double a = median(agent), r = median(receiver), t = median(total);
    const double q = median(pooled);
    const double d = median(direct);
    std::printf("rows: %ld, rounds: %d (medians)\n", rows, rounds);
    std::printf("libpq direct:               %10.0f rows/s  (%.3f s, %zu value bytes)\n", rows / d, d, valueBytes);
    std::printf("LocalDb query alone:        %10.0f rows/s  (%.3f s, fetched, not converted)\n", rows / q, q);
    std::printf("LocalDb frames (agent):     %10.0f rows/s  (%.3f s, %zu bytes on the wire)\n", rows / a, a, wireBytes);
    std::printf("receiver decoding:          %10.0f rows/s  (%.3f s)\n", rows / r, r);
    std::printf("frames + decoding:          %10.0f rows/s  (%.3f s)\n", rows / t, t);
    std::printf("ratio agent/direct: %.2f   ratio frames+decoding/direct: %.2f\n", d / a, d / t);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "db_bench: %s\n", e.what());
    return 1;
  }
}
