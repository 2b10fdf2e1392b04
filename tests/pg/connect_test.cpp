// Opening connections without blocking, against a throwaway cluster.
#include "pg/connect.hpp"

#include "tests/support/pg_cluster.hpp"
#include "tests/support/test_env.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace pyxa::pg {
namespace {
using namespace std::chrono_literals;

test::PgCluster& cluster() {
  static test::PgCluster c;
  return c;
}

ConnectOptions superuser() {
  ConnectOptions o;
  o.host = cluster().host();
  o.port = std::to_string(cluster().port());
  o.database = "postgres";
  o.user = cluster().superuser();
  return o;
}

// Runs `task` on `io` to its end.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  io.restart();
  io.run();
  return std::move(*out);
}

TEST(PgConnect, OpensOrSaysWhyNot) {
  boost::asio::io_context io;
  // The listener's backlog completes the TCP handshake; nobody ever answers.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string silentPort = std::to_string(silent.local_endpoint().port());
  const std::string closedPort = std::to_string(test::freePort());
  struct Case {
    const char* label;
    std::function<void(ConnectOptions&)> change;
    bool opens;
    const char* code;
    const char* inMessage;
  } cases[] = {
      {"an address", [](ConnectOptions&) {}, true, "", ""},
      {"a name, resolved off the loop and tried address by address",
       [](ConnectOptions& o) { o.host = "localhost"; }, true, "", ""},
      {"no host: localhost", [](ConnectOptions& o) { o.host.clear(); }, true, "", ""},
      {"a closed port", [&](ConnectOptions& o) { o.port = closedPort; }, false, "ECONNREFUSED", "refused"},
      {"a port that is no number", [](ConnectOptions& o) { o.port = "abc"; }, false, "", "\"abc\""},
      {"a server that never answers",
       [&](ConnectOptions& o) {
         o.port = silentPort;
         o.timeout = 300ms;
       },
       false, "ETIMEDOUT", "не удалось открыть соединение с базой за 1 с"},
      {"an unknown database", [](ConnectOptions& o) { o.database = "nope"; }, false, "3D000",
       "database \"nope\" does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ConnectOptions options = superuser();
    c.change(options);
    const auto started = std::chrono::steady_clock::now();
    Connected opened = run(io, connect(options));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    if (!c.opens) {
      ASSERT_TRUE(opened.error);
      EXPECT_EQ(opened.error->code, c.code) << opened.error->message;
      EXPECT_NE(opened.error->message.find(c.inMessage), std::string::npos) << opened.error->message;
      EXPECT_FALSE(opened.connection.isOpen());
      continue;
    }
    ASSERT_FALSE(opened.error) << opened.error->message;
    ASSERT_TRUE(opened.connection.reusable());
    const std::string sql = "SELECT current_user AS u";
    const Params none;
    Outcome out = run(io, opened.connection.run(sql, none, false));
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(out.result.value(0, 0), "postgres");
  }
}

}  // namespace
}  // namespace pyxa::pg
