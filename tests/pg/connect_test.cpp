// Opening connections without blocking, against a throwaway cluster.
#include "pg/connect.hpp"
#include "pg/pool.hpp"

#include "tests/support/pg_cluster.hpp"
#include "tests/support/test_env.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// A wait cut short in the middle of a statement leaves it running inside
// libpq: the connection is broken, so the next statement fails cleanly on
// it and the pool opens a new one instead of handing it out again.
TEST(PgConnect, StatementCutShortBreaksTheConnection) {
  boost::asio::io_context io;
  const std::string sleep = "SELECT pg_sleep(5)";
  const std::string one = "SELECT 1";
  const Params none;
  const auto cutShort = [&](Connection& c) -> boost::asio::awaitable<Outcome> {
    boost::asio::steady_timer timer(io, 200ms);
    timer.async_wait([&](boost::system::error_code ec) {
      if (!ec) c.stopIdle();
    });
    co_return co_await c.run(sleep, none, false);
  };

  Connected opened = run(io, connect(superuser()));
  ASSERT_FALSE(opened.error) << opened.error->message;
  Outcome out = run(io, cutShort(opened.connection));
  ASSERT_TRUE(out.error);
  EXPECT_FALSE(opened.connection.reusable());
  out = run(io, opened.connection.run(one, none, false));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "соединение с базой закрыто");

  int opens = 0;
  PoolOptions options;
  options.connect = superuser();
  options.idleTimeout = 50ms;  // lets the loop run out soon after the last statement
  auto pool = std::make_shared<Pool>(io.get_executor(), options, [&](PoolEvent e, const std::string&) {
    if (e == PoolEvent::opened) ++opens;
  });
  Acquired acquired = run(io, pool->acquire());
  ASSERT_FALSE(acquired.error) << acquired.error->message;
  ASSERT_TRUE(run(io, cutShort(acquired.connection)).error);
  pool->giveBack(std::move(acquired.connection));
  out = run(io, pool->run(one, none, false));
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.result.value(0, 0), "1");
  EXPECT_EQ(opens, 2);
  pool->end();
}

}  // namespace
}  // namespace pyxa::pg
