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

#include <libpq-fe.h>

#include <functional>

namespace pyxa::pg {
namespace {
using namespace std::chrono_literals;

// A function-local static: one cluster for every test in the binary, started on first use.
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
  // optional, because T need not be default-constructible; the completion handler fills it.
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    // The rethrow happens inside io.run(), so a failed task's exception leaves run to the test.
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  // restart is needed because an earlier run() on the same io_context ran out of work; without it
  // this run() would return at once.
  io.restart();
  io.run();
  return std::move(*out);
}

TEST(PgConnect, OpensOrSaysWhyNot) {
  boost::asio::io_context io;
  // The listener's backlog completes the TCP handshake; nobody ever answers.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 lets the system choose; the acceptor never accepts, so a connection gets no further
  // than the kernel's backlog.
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
         // A short timeout so this case ends well inside the 5 s bound checked for every case.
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
    // Each case reuses the same io_context, which works because run restarts it.
    Connected opened = run(io, connect(options));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    if (!c.opens) {
      ASSERT_TRUE(opened.error);
      EXPECT_EQ(opened.error->code, c.code) << opened.error->message;
      EXPECT_NE(opened.error->message.find(c.inMessage), std::string::npos) << opened.error->message;
      // A failed open leaves no connection behind.
      EXPECT_FALSE(opened.connection.isOpen());
      continue;
    }
    ASSERT_FALSE(opened.error) << opened.error->message;
    ASSERT_TRUE(opened.connection.reusable());
    const std::string sql = "SELECT current_user AS u";
    const Params none;
    Outcome out = run(io, opened.connection.run(sql, none, false));
    ASSERT_FALSE(out.error) << out.error->message;
    // current_user is expected to be "postgres", the name the cluster's superuser is checked
    // against here.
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
  // After 200 ms the timer calls stopIdle while pg_sleep(5) is still running; if the timer is
  // cancelled (ec set) it does nothing. The timer lives in the coroutine frame until co_return.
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
  // The statement may still be running inside libpq, so the connection must no longer count as
  // reusable.
  EXPECT_FALSE(opened.connection.reusable());
  out = run(io, opened.connection.run(one, none, false));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "соединение с базой закрыто");

  int opens = 0;
  PoolOptions options;
  options.connect = superuser();
  // Without a short idle timeout the pool would keep work on io, and run would not return.
  options.idleTimeout = 50ms;  // lets the loop run out soon after the last statement
  // Counts opened events: one for the acquire, one more for the replacement of the broken
  // connection, hence 2 below.
  auto pool = std::make_shared<Pool>(io.get_executor(), options, [&](PoolEvent e, const std::string&) {
    if (e == PoolEvent::opened) ++opens;
  });
  Acquired acquired = run(io, pool->acquire());
  ASSERT_FALSE(acquired.error) << acquired.error->message;
  ASSERT_TRUE(run(io, cutShort(acquired.connection)).error);
  // The broken connection is given back on purpose; the next pool->run must not be handed it.
  pool->giveBack(std::move(acquired.connection));
  out = run(io, pool->run(one, none, false));
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.result.value(0, 0), "1");
  EXPECT_EQ(opens, 2);
  // Closes the pool so no connection outlives the test.
  pool->end();
}

// What a row sink hears: "n:v1|v2" per call (n rows, the first column's
// values), "end" per statement.
class RecordingSink : public RowSink {
 public:
  std::vector<std::string> events;
  void rows(const pg_result* constResult) override {
    auto* result = const_cast<pg_result*>(constResult);
    // E.g. a call carrying two rows with first-column values 1 and 2 records "2:1|2".
    std::string event = std::to_string(PQntuples(result)) + ":";
    for (int r = 0; r < PQntuples(result); ++r) {
      if (r) event += '|';
      event += PQgetvalue(result, r, 0);
    }
    events.push_back(event);
  }
  void statementEnd() override { events.push_back("end"); }
};

TEST(PgConnect, HandsRowsToASinkAsTheyArrive) {
  boost::asio::io_context io;
  struct Case {
    const char* label;
    const char* sql;
    std::vector<std::string> events;
    const char* tag;    // of the outcome's result; nullptr: the outcome is an error
    const char* field;  // the result's first field, "" for none
  } cases[] = {
      {"one row per call", "SELECT g FROM generate_series(1, 3) g", {"1:1", "1:2", "1:3", "end"}, "SELECT 3", "g"},
      {"no rows", "SELECT 1 AS a WHERE false", {"end"}, "SELECT 0", "a"},
      {"a command", "SET search_path = public", {"end"}, "SET", ""},
      {"statement by statement", "SELECT 1 AS a; SELECT 'x' AS b; SET search_path = public",
       {"1:1", "end", "1:x", "end", "end"}, "SET", ""},
      {"rows before an error, nothing after it", "SELECT 10 / (3 - g) AS q FROM generate_series(1, 5) g; SELECT 1",
       {"1:5", "1:10"}, nullptr, ""},
  };
  Connected opened = run(io, connect(superuser()));
  ASSERT_FALSE(opened.error) << opened.error->message;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingSink sink;
    const std::string sql = c.sql;
    const Params none;
    Outcome out = run(io, opened.connection.run(sql, none, false, &sink));
    EXPECT_EQ(sink.events, c.events);
    if (!c.tag) {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->code, "22012");
      continue;
    }
    ASSERT_FALSE(out.error) << out.error->message;
    // The rows went to the sink, so the outcome keeps only the command tag and the columns.
    EXPECT_EQ(out.result.rows(), 0);
    EXPECT_EQ(out.result.commandTag(), c.tag);
    // A command has no columns, so name(0) is asked for only when there are some.
    EXPECT_EQ(out.result.columns() ? out.result.name(0) : "", c.field);
  }
  // Parameters and the extended protocol hand rows over the same way.
  RecordingSink sink;
  const std::string sql = "SELECT $1::int + g AS n FROM generate_series(1, 2) g";
  // The true flag sends the statement with its parameter; "40" + g gives 41 and 42.
  Outcome out = run(io, opened.connection.run(sql, Params{std::string("40")}, true, &sink));
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(sink.events, (std::vector<std::string>{"1:41", "1:42", "end"}));
}

// libpq reads statements and text parameters as C strings: one holding a NUL
// is refused before it is sent, on the loop and blocking alike, and the
// connection stays usable.
TEST(PgConnect, TextsHoldingNulAreRefused) {
  using namespace std::string_literals;
  boost::asio::io_context io;
  struct Case {
    const char* label;
    std::string sql;
    std::vector<std::string> params;
  } cases[] = {
      {"a parameter starting with NUL", "SELECT $1::text", {"\0K-1"s}},
      {"a parameter with NUL inside", "SELECT $1::text", {"K-1\0 extra"s}},
      {"the second parameter", "SELECT $1::text, $2::text", {"ok", "\0"s}},
      {"the statement", "SELECT 1\0; SELECT 2"s, {}},
  };
  Connected opened = run(io, connect(superuser()));
  ASSERT_FALSE(opened.error) << opened.error->message;
  // A blocking connection beside the loop's, so both paths are checked on the same inputs.
  Connection blocking = Connection::open(superuser());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Params params(c.params.begin(), c.params.end());
    // Parameters go with the extended protocol; the statement case has none and goes as plain
    // text.
    Outcome out = run(io, opened.connection.run(c.sql, params, !params.empty()));
    ASSERT_TRUE(out.error);
    // 22021 is PostgreSQL's SQLSTATE for a character not in the repertoire.
    EXPECT_EQ(out.error->code, "22021");
    EXPECT_EQ(out.error->message, kNulRefusedMessage);
    try {
      blocking.exec(c.sql, c.params);
      ADD_FAILURE() << "the blocking call sent it";
    } catch (const Error& e) {
      EXPECT_EQ(e.code, "22021");
    }
    // Nothing was sent: both connections answer the next statement.
    const std::string next = "SELECT 'next'";
    const Params none;
    Outcome after = run(io, opened.connection.run(next, none, false));
    ASSERT_FALSE(after.error) << after.error->message;
    EXPECT_EQ(after.result.value(0, 0), "next");
    EXPECT_EQ(blocking.exec(next).value(0, 0), "next");
  }
}

}  // namespace
}  // namespace pyxa::pg
