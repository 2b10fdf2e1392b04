/*
 * Integration tests for LocalDb against a real PostgreSQL cluster that the tests share. The
 * fixture runs each coroutine on one io_context through runAwaitable or runUntil with a time
 * bound, and it collects log lines. The tests cover how values become JSON and the shape of
 * results and parameters. They also cover the db_query, db_connect and db_release frames that
 * handleDbFrame answers, chunked and size-limited replies, pinned connections and the pool's
 * limits, timeouts and failures. Local time is pinned to New York before any test, so results that
 * depend on the machine's zone are fixed.
 */
#include "pyxa-node/db/local_db.hpp"

#include "common/encoding.hpp"
#include "tests/pyxa-node/support/db_cluster.hpp"
#include "tests/pyxa-node/support/net_support.hpp"
#include "tests/support/test_env.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace pyxa::node {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using test::DbCluster;
using test::runAwaitable;
using test::runUntil;

// Local dates and plain timestamps are read in the machine's zone: pin one
// with summer time so that both offsets show.
class NewYorkTime : public ::testing::Environment {
 public:
  void SetUp() override {
    // setenv alone is not enough: tzset makes the C library read the new TZ before any test
    // converts a local time.
    setenv("TZ", "America/New_York", 1);
    tzset();
  }
};
// Registration happens during static initialisation, so the zone is set before the first test.
// gtest owns the environment; the pointer exists only to force the call.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new NewYorkTime);

class LocalDbTest : public ::testing::Test {
 protected:
  // The cluster is shared by all tests, so tables outlive a test; hence CREATE IF NOT EXISTS and
  // TRUNCATE below.
  DbCluster& db = DbCluster::shared();
  boost::asio::io_context io;
  test::LogLines log;

  std::unique_ptr<LocalDb> make(int poolMax = 10) {
    // The pool is built from the cluster's application settings with poolMax connections at most.
    return std::make_unique<LocalDb>(io.get_executor(), db.appDatabase(poolMax), log.sink());
  }
  // Tests that need to change a timeout or port pass ready pool options instead of a settings
  // record.
  std::unique_ptr<LocalDb> make(pg::PoolOptions options) {
    return std::make_unique<LocalDb>(io.get_executor(), std::move(options), log.sink());
  }
  QueryOutcome query(LocalDb& local, std::string sql, json::value params = nullptr) {
    // A null params value means the statement is sent without parameters.
    return runAwaitable(io, local.query(std::move(sql), std::move(params)), 30s);
  }
  QueryOutcome queryOn(LocalDb& local, const std::string& id, std::string sql) {
    return runAwaitable(io, local.queryOn(id, std::move(sql)), 30s);
  }
  std::string connect(LocalDb& local) {
    // The error message is streamed only when the check fails, so it is read only when an error
    // exists.
    auto outcome = runAwaitable(io, local.connect(), 30s);
    EXPECT_FALSE(outcome.error) << outcome.error->message;
    return outcome.connectionId;
  }
  // Every reply frame to `frame`, as JSON texts.
  std::vector<std::string> frames(LocalDb* local, std::string_view frame, std::size_t limit = DB_RESPONSE_DEFAULT_LIMIT) {
    // handleDbFrame yields a reply whose next() gives one frame text at a time until it is empty;
    // chunked replies give several.
    auto reply = runAwaitable(io, handleDbFrame(local, json::parse(frame).as_object(), limit), 30s);
    std::vector<std::string> out;
    while (auto f = reply.next()) out.push_back(std::move(*f));
    return out;
  }
  // The reply to a `db_query` frame without `request_id` running `sql`.
  std::vector<std::string> queryFrames(LocalDb& local, const std::string& sql,
                                       std::size_t limit = DB_RESPONSE_DEFAULT_LIMIT) {
    // The frame is built with json::serialize so that quotes and backslashes in the SQL are
    // escaped.
    return frames(&local, json::serialize(json::object{{"type", "db_query"}, {"sql", sql}}), limit);
  }
  // The one value of a one-row, one-column result.
  json::value single(LocalDb& local, const std::string& sql, json::value params = nullptr) {
    // Each caller's query names its one column v.
    auto outcome = query(local, sql, std::move(params));
    if (outcome.error) {
      ADD_FAILURE() << outcome.error->message << " (" << outcome.error->code << ")";
      return nullptr;
    }
    auto rows = outcome.result.rows();
    if (rows.size() != 1) {
      ADD_FAILURE() << "rows: " << json::serialize(rows);
      return nullptr;
    }
    // at throws if the column is not named v.
    return rows[0].as_object().at("v");
  }
};

// ---- value conversion against real values of each type ----

TEST_F(LocalDbTest, ConvertsEveryTypeAsTheServerExpects) {
  struct Case {
    const char* label;
    const char* expression;
    const char* expected;  // JSON
  } cases[] = {
      {"null of a type", "NULL::integer", "null"},
      {"smallint", "(-32768)::smallint", "-32768"},
      {"integer", "2147483647::integer", "2147483647"},
      {"oid", "4294967295::oid", "4294967295"},
      {"bigint above 2^53 exactly", "9007199254740993::bigint", R"("9007199254740993")"},
      {"negative bigint", "(-5)::bigint", R"("-5")"},
      {"real", "1.5::real", "1.5"},
      {"double", "0.1::double precision", "0.1"},
      {"double large", "1e300::double precision", "1e300"},
      {"double NaN", "'NaN'::double precision", "null"},
      {"double infinity", "'Infinity'::double precision", "null"},
      {"real -infinity", "'-Infinity'::real", "null"},
      {"numeric keeps trailing zeros", "1.500::numeric", R"("1.500")"},
      {"money", "12.34::money", R"("$12.34")"},
      {"text with quotes, backslash, line break", "E'a\"b\\\\c\\nd'::text", R"("a\"b\\c\nd")"},
      {"text in Cyrillic", "'текст'::text", R"("текст")"},
      {"control character", "E'\\x01'::text", R"("\u0001")"},
      {"varchar", "'x'::varchar(5)", R"("x")"},
      {"char pads", "'ab'::char(4)", R"("ab  ")"},
      {"uuid", "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", R"("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")"},
      {"time", "'12:34:56.5'::time", R"("12:34:56.5")"},
      {"time with time zone", "'12:34:56+03'::timetz", R"("12:34:56+03")"},
      {"inet", "'192.168.0.1/24'::inet", R"("192.168.0.1/24")"},
      {"interval", "interval '1 day 2 hours'", R"("1 day 02:00:00")"},
      {"bytea", "'\\x00ff'::bytea", R"("\\x00ff")"},
      {"boolean true", "true", "true"},
      {"boolean false", "false", "false"},
      {"date in summer: local midnight", "date '2024-07-01'", R"("2024-07-01T04:00:00.000Z")"},
      {"date in winter", "date '2024-01-15'", R"("2024-01-15T05:00:00.000Z")"},
      {"date infinity", "'infinity'::date", "null"},
      {"timestamp read as local time, ms truncated", "timestamp '2024-07-01 12:34:56.789912'",
       R"("2024-07-01T16:34:56.789Z")"},
      {"timestamp in winter", "timestamp '2024-12-31 23:00:00'", R"("2025-01-01T04:00:00.000Z")"},
      {"timestamp in the hour repeated when summer time ends: the earlier instant",
       "timestamp '2024-11-03 01:30:00'", R"("2024-11-03T05:30:00.000Z")"},
      {"timestamp just after the repeated hour", "timestamp '2024-11-03 02:00:00'", R"("2024-11-03T07:00:00.000Z")"},
      {"timestamp -infinity", "'-infinity'::timestamp", "null"},
      {"timestamptz", "timestamptz '2024-07-01 12:34:56.5+02'", R"("2024-07-01T10:34:56.500Z")"},
      {"timestamptz at the last four-digit year", "timestamptz '9999-12-31 23:59:59.999-00'",
       R"("9999-12-31T23:59:59.999Z")"},
      {"timestamp in the first four-digit year", "timestamp '0001-01-01 00:00:00'", R"("0001-01-01T04:56:02.000Z")"},
      {"timestamptz year above 9999", "timestamptz '10000-01-01 00:00:00+00'", R"("+010000-01-01T00:00:00.000Z")"},
      {"timestamptz before the common era", "timestamptz '0044-03-15 12:00:00+00 BC'",
       R"("-000043-03-15T12:00:00.000Z")"},
      {"timestamptz beyond a script date's range", "timestamptz '294000-01-01 00:00:00+00'", "null"},
      {"timestamptz infinity", "'infinity'::timestamptz", "null"},
      {"json value itself", R"('{"a": [1, 2.5, "x"]}'::json)", R"({"a":[1,2.5,"x"]})"},
      {"jsonb", R"('{"b": null}'::jsonb)", R"({"b":null})"},
      {"json text", R"('"text"'::json)", R"("text")"},
      {"integer array with null", "ARRAY[1, 2, NULL]::integer[]", "[1,2,null]"},
      {"bigint array", "ARRAY[9007199254740993]::bigint[]", R"(["9007199254740993"])"},
      {"text array quoting", R"(ARRAY['a,b', 'c"d', NULL, 'NULL', '', 'e\f', ' sp ']::text[])",
       R"(["a,b","c\"d",null,"NULL","","e\\f"," sp "])"},
      {"two-dimensional", "ARRAY[[1, 2], [3, 4]]", "[[1,2],[3,4]]"},
      {"boolean array", "ARRAY[true, false]", "[true,false]"},
      {"double array with NaN", "ARRAY['NaN'::float8, 1.5]", "[null,1.5]"},
      {"numeric array as texts", "ARRAY[1.50::numeric]", R"(["1.50"])"},
      {"date array", "ARRAY[date '2024-07-01', 'infinity']", R"(["2024-07-01T04:00:00.000Z",null])"},
      {"timestamptz array", "ARRAY[timestamptz '2024-01-01 00:00:00+00']", R"(["2024-01-01T00:00:00.000Z"])"},
      {"jsonb array", R"(ARRAY['{"x": 1}'::jsonb, '[2]'])", R"([{"x":1},[2]])"},
      {"uuid array", "ARRAY['a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid]",
       R"(["a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"])"},
      {"empty array", "'{}'::integer[]", "[]"},
      {"array with explicit bounds", "'[0:1]={5,6}'::integer[]", "[5,6]"},
      {"box array uses ';'", "ARRAY[box '((1,1),(0,0))', box '((2,2),(1,1))']", R"j(["(1,1),(0,0)","(2,2),(1,1)"])j"},
  };
  auto local = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every expression is selected under the column name v.
    auto outcome = query(*local, std::string("SELECT ") + c.expression + " AS v");
    ASSERT_FALSE(outcome.error) << outcome.error->message;
    const json::array expected{json::object{{"v", json::parse(c.expected)}}};
    EXPECT_EQ(outcome.result.rows(), expected);
    // A reply frame converts the rows as they arrive, one at a time: it
    // must carry exactly the payload of the whole result.
    std::string payload;
    // writePayload writes the whole result as one JSON object, the text against which the streamed
    // frame is checked.
    outcome.result.writePayload(payload);
    auto reply = queryFrames(*local, std::string("SELECT ") + c.expression + " AS v");
    ASSERT_EQ(reply.size(), 1u);
    // substr(1) drops the payload's opening brace, so the frame must be exactly the type member
    // followed by the payload's members.
    EXPECT_EQ(reply[0], R"({"type":"db_query_result",)" + payload.substr(1));
  }
}

TEST_F(LocalDbTest, ReadsTimestamptzUnderEverySessionZoneOffsetForm) {
  struct Case {
    const char* label;
    const char* zone;
    const char* expression;
    const char* expected;
  } cases[] = {
      {"half-hour offset", "Asia/Kolkata", "timestamptz '2024-07-01 12:00:00+00'", "2024-07-01T12:00:00.000Z"},
      {"negative half-hour offset", "America/St_Johns", "timestamptz '2024-01-01 00:00:00+00'",
       "2024-01-01T00:00:00.000Z"},
      {"offset with seconds (local mean time)", "Europe/Amsterdam", "timestamptz '1900-01-01 12:00:00+00'",
       "1900-01-01T12:00:00.000Z"},
  };
  auto local = make();
  std::string id = connect(*local);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // SET runs on the pinned connection, so the SELECT below runs in the same session and sees the
    // zone.
    ASSERT_FALSE(queryOn(*local, id, std::string("SET TIME ZONE '") + c.zone + "'").error);
    // Under these zones the server prints offsets such as +05:30, -03:30 and ones with seconds,
    // which the reader must parse. Column t is there only for the failure message.
    auto outcome = queryOn(*local, id, std::string("SELECT ") + c.expression + " AS v, " + c.expression + "::text AS t");
    ASSERT_FALSE(outcome.error);
    auto row = outcome.result.rows()[0].as_object();
    EXPECT_EQ(row.at("v"), json::value(c.expected)) << "printed as " << row.at("t");
  }
}

// ---- result shape ----

TEST_F(LocalDbTest, NormalisesRowsCountsAndFields) {
  struct Case {
    const char* label;
    const char* sql;
    const char* payload;
  } cases[] = {
      {"later column of the same name wins, at the first position", "SELECT 1 AS a, 2 AS b, 3 AS a",
       R"({"rows":[{"a":3,"b":2}],"rowCount":1,"fields":[{"name":"a"},{"name":"b"},{"name":"a"}]})"},
      {"no rows", "SELECT 1 AS a WHERE false", R"({"rows":[],"rowCount":0,"fields":[{"name":"a"}]})"},
      {"command without count", "CREATE TEMP TABLE IF NOT EXISTS shape_t (n integer)", R"({"rows":[],"rowCount":null,"fields":[]})"},
      {"several statements: the last one's result", "CREATE TEMP TABLE IF NOT EXISTS shape_u (n integer); "
                                                    "INSERT INTO shape_u VALUES (1), (2), (3)",
       R"({"rows":[],"rowCount":3,"fields":[]})"},
      {"several statements ending in a query", "SELECT 1 AS x; SELECT 2 AS y",
       R"({"rows":[{"y":2}],"rowCount":1,"fields":[{"name":"y"}]})"},
      {"rows, then a query without rows", "SELECT 1 AS x; SELECT 2 AS y WHERE false",
       R"({"rows":[],"rowCount":0,"fields":[{"name":"y"}]})"},
      {"rows, then a command", "SELECT 1 AS x; CREATE TEMP TABLE IF NOT EXISTS shape_v (n integer)",
       R"({"rows":[],"rowCount":null,"fields":[]})"},
      {"rows, then other rows", "SELECT g AS x FROM generate_series(1, 3) g; SELECT 'b' AS y",
       R"({"rows":[{"y":"b"}],"rowCount":1,"fields":[{"name":"y"}]})"},
      {"empty text", "", R"({"rows":[],"rowCount":null,"fields":[]})"},
      {"update of nothing", "WITH t(n) AS (VALUES (1)) SELECT n FROM t WHERE n > 5",
       R"({"rows":[],"rowCount":0,"fields":[{"name":"n"}]})"},
      {"several rows with nulls", "SELECT n, CASE WHEN n = 2 THEN NULL ELSE 'ж' || n END AS t FROM generate_series(1, 3) n",
       R"({"rows":[{"n":1,"t":"ж1"},{"n":2,"t":null},{"n":3,"t":"ж3"}],"rowCount":3,"fields":[{"name":"n"},{"name":"t"}]})"},
  };
  // One connection, so that the temporary tables stay visible; each text
  // runs twice, so they are made only when missing.
  auto local = make(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto outcome = query(*local, c.sql);
    ASSERT_FALSE(outcome.error) << outcome.error->message;
    // The payload text must equal the expected one byte for byte, member order included.
    std::string payload;
    outcome.result.writePayload(payload);
    EXPECT_EQ(payload, c.payload);
    // rows() and the written payload must hold the same rows.
    EXPECT_EQ(json::parse(payload).at("rows"), outcome.result.rows());
    // A reply frame takes the rows as they arrive, statement by statement:
    // it must carry exactly the text above.
    auto reply = queryFrames(*local, c.sql);
    // The streamed reply must be one frame, since every result here is small.
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0], R"({"type":"db_query_result",)" + std::string(c.payload).substr(1));
  }
}

// ---- parameters ----

TEST_F(LocalDbTest, SendsParametersAsTexts) {
  struct Case {
    const char* label;
    const char* sql;
    const char* params;
    const char* expected;
  } cases[] = {
      {"null", "SELECT $1::text IS NULL AS v", "[null]", "true"},
      {"boolean", "SELECT $1::boolean AS v", "[true]", "true"},
      {"whole number written with an exponent", "SELECT $1::integer AS v", "[1e6]", "1000000"},
      {"fraction", "SELECT $1::double precision AS v", "[0.1]", "0.1"},
      {"large integer exactly", "SELECT $1::bigint AS v", "[9007199254740993]", R"("9007199254740993")"},
      {"huge number", "SELECT $1::numeric AS v", "[1e21]", R"("1000000000000000000000")"},
      {"text unchanged", "SELECT $1::text AS v", R"(["текст 'x' \"y\""])", R"("текст 'x' \"y\"")"},
      {"list as array literal", "SELECT $1::integer[] AS v", "[[1, 2, null]]", "[1,2,null]"},
      {"list of texts with quotes and backslashes", "SELECT $1::text[] AS v", R"([["a\"b", "c\\d", null, "NULL", ""]])",
       R"(["a\"b","c\\d",null,"NULL",""])"},
      {"nested lists", "SELECT $1::integer[] AS v", "[[[1, 2], [3, 4]]]", "[[1,2],[3,4]]"},
      {"object as JSON text", "SELECT $1::jsonb AS v", R"([{"k": [1, "x"]}])", R"({"k":[1,"x"]})"},
      {"types inferred from the statement", "SELECT $1 || '-' || $2 AS v", R"(["a", 5])", R"("a-5")"},
      {"empty list runs the simple protocol", "SELECT 1 AS v; SELECT 2 AS v", "[]", "2"},
  };
  auto local = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Results are compared as parsed JSON so that spacing in the expected texts does not matter.
    EXPECT_EQ(single(*local, c.sql, json::parse(c.params)), json::parse(c.expected));
  }
}

TEST_F(LocalDbTest, RefusesParametersItCannotSend) {
  struct Case {
    const char* label;
    const char* sql;
    const char* params;
    const char* code;
  } cases[] = {
      {"params not a list", "SELECT 1", R"("abc")", ""},
      {"NUL inside a text", "SELECT $1::text", R"(["a\u0000b"])", "22021"},
      {"NUL at the end of a text", "SELECT $1::text", R"(["K-1\u0000 extra"])", "22021"},
      {"NUL inside a list element", "SELECT $1::text[]", R"([["a", "b\u0000"]])", "22021"},
      {"two statements with parameters", "SELECT $1::int; SELECT 2", "[1]", "42601"},
  };
  auto local = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto outcome = query(*local, c.sql, json::parse(c.params));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, c.code);
    // The message is never empty, even when the code is.
    EXPECT_FALSE(outcome.error->message.empty());
  }
}

// ---- frames ----

TEST_F(LocalDbTest, AnswersQueryFramesWithTheirRequestId) {
  struct Case {
    const char* label;
    const char* frame;
    const char* reply;
  } cases[] = {
      {"text id, params absent", R"({"type":"db_query","request_id":"r1","sql":"SELECT 1 AS n"})",
       R"({"type":"db_query_result","request_id":"r1","rows":[{"n":1}],"rowCount":1,"fields":[{"name":"n"}]})"},
      {"object id, empty connection_id", R"({"type":"db_query","request_id":{"a":[1]},"sql":"SELECT 2 AS n","connection_id":""})",
       R"({"type":"db_query_result","request_id":{"a":[1]},"rows":[{"n":2}],"rowCount":1,"fields":[{"name":"n"}]})"},
      {"no id", R"({"type":"db_query","sql":"SELECT $1::int AS n","params":[3]})",
       R"({"type":"db_query_result","rows":[{"n":3}],"rowCount":1,"fields":[{"name":"n"}]})"},
      {"statement error with SQLSTATE", R"({"type":"db_query","request_id":5,"sql":"SELECT * FROM no_such_table"})",
       R"({"type":"db_query_result","request_id":5,"error":{"message":"relation \"no_such_table\" does not exist","code":"42P01"}})"},
      {"unknown pinned connection", R"({"type":"db_query","request_id":6,"sql":"SELECT 1","connection_id":"00000000deadbeef"})",
       R"({"type":"db_query_result","request_id":6,"error":{"message":"неизвестное или уже закрытое соединение: 00000000deadbeef","code":"UNKNOWN_CONNECTION"}})"},
      {"sql not a text", R"({"type":"db_query","request_id":7,"sql":42})",
       R"({"type":"db_query_result","request_id":7,"error":{"message":"в запросе нет текста SQL"}})"},
      {"release of an unknown id", R"({"type":"db_release","request_id":8,"connection_id":"ffffffffffffffff"})",
       R"({"type":"db_release_result","request_id":8})"},
  };
  auto local = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = frames(local.get(), c.frame);
    ASSERT_EQ(out.size(), 1u);
    // Replies are compared as parsed JSON, so member order is not checked here.
    EXPECT_EQ(json::parse(out[0]), json::parse(c.reply)) << out[0];
  }
}

TEST_F(LocalDbTest, AnswersWithoutALocalDatabase) {
  struct Case {
    const char* frame;
    const char* reply;
  } cases[] = {
      {R"({"type":"db_query","request_id":1,"sql":"SELECT 1"})",
       R"({"type":"db_query_result","request_id":1,"error":{"message":"узел не настроен на доступ к локальной базе"}})"},
      {R"({"type":"db_connect","request_id":2})",
       R"({"type":"db_connect_result","request_id":2,"error":{"message":"узел не настроен на доступ к локальной базе"}})"},
      {R"({"type":"db_release","request_id":3,"connection_id":"x"})", R"({"type":"db_release_result","request_id":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    // A null LocalDb stands for a node without local database settings: query and connect give an
    // error, while release still gets a plain result.
    auto out = frames(nullptr, c.frame);
    ASSERT_EQ(out.size(), 1u);
    // Serializing the parsed reply keeps member order, so this comparison does check order.
    EXPECT_EQ(out[0], json::serialize(json::parse(c.reply)));
  }
}

TEST(DbResponseLimit, FollowsTheSetting) {
  struct Case {
    const char* settings;
    std::size_t limit;
  } cases[] = {
      {"{}", 33'554'432},
      {R"({"maxDbResponseBytes":0})", 33'554'432},
      {R"({"maxDbResponseBytes":100})", 1'048'576},
      {R"({"maxDbResponseBytes":2000000})", 2'000'000},
      {R"({"maxDbResponseBytes":"3000000"})", 3'000'000},
      {R"({"maxDbResponseBytes":"abc"})", 33'554'432},
      {R"({"maxDbResponseBytes":null})", 33'554'432},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(dbResponseLimit(json::parse(c.settings).as_object()), c.limit);
  }
}

// Joins the chunks of a chunked reply and checks the frames around them.
std::string joinChunks(const std::vector<std::string>& out, const json::value& requestId) {
  // A chunked reply has at least a start frame, one chunk and an end frame.
  EXPECT_GE(out.size(), 3u);
  auto start = json::parse(out.front()).as_object();
  EXPECT_EQ(start.at("type"), "db_query_result_start");
  EXPECT_EQ(start.at("request_id"), requestId);
  std::string payload;
  // Frames between the first and the last are the chunks, each with base64 data.
  for (std::size_t i = 1; i + 1 < out.size(); ++i) {
    auto chunk = json::parse(out[i]).as_object();
    EXPECT_EQ(chunk.at("type"), "db_query_result_chunk");
    EXPECT_EQ(chunk.at("request_id"), requestId);
    auto piece = encoding::base64Decode(chunk.at("data").as_string());
    EXPECT_TRUE(piece);
    // Every chunk but the last carries exactly DB_RESULT_CHUNK_BYTES decoded bytes; the last may
    // be shorter.
    if (i + 2 < out.size()) {
      EXPECT_EQ(piece->size(), DB_RESULT_CHUNK_BYTES);
    }
    payload += *piece;
  }
  EXPECT_EQ(json::parse(out.back()), json::parse(R"({"type":"db_query_result_end","request_id":)" +
                                                 json::serialize(requestId) + "}"));
  // The start frame's bytes member announces the total decoded size, so a receiver can check it.
  EXPECT_EQ(start.at("bytes").to_number<std::size_t>(), payload.size());
  return payload;
}

TEST_F(LocalDbTest, SplitsRepliesAboveHalfAMebibyte) {
  auto local = make();
  const std::string prefix = R"({"type":"db_query","request_id":"r","sql":"SELECT repeat('x', )";
  // The frame's bytes besides the value itself.
  auto empty = frames(local.get(), prefix + R"(0) AS v"})");
  ASSERT_EQ(empty.size(), 1u);
  // fill is the value length that makes the single frame exactly DB_RESULT_CHUNK_BYTES long.
  const std::size_t fill = DB_RESULT_CHUNK_BYTES - empty[0].size();

  auto exact = frames(local.get(), prefix + std::to_string(fill) + R"() AS v"})");
  ASSERT_EQ(exact.size(), 1u);
  // A frame of exactly the chunk size still goes out whole.
  EXPECT_EQ(exact[0].size(), DB_RESULT_CHUNK_BYTES);

  auto over = frames(local.get(), prefix + std::to_string(fill + 1) + R"() AS v"})");
  // One byte more switches to the chunked form.
  ASSERT_EQ(over.size(), 3u);  // start, one chunk (the payload is smaller than the frame), end
  std::string payload = joinChunks(over, "r");
  // The payload is the frame without `type` and `request_id`.
  EXPECT_EQ(payload.size(), DB_RESULT_CHUNK_BYTES + 1 - std::string(R"("type":"db_query_result","request_id":"r",)").size());
  auto decoded = json::parse(payload).as_object();
  EXPECT_EQ(decoded.at("rows").as_array()[0].at("v").as_string().size(), fill + 1);
  EXPECT_EQ(decoded.at("rowCount"), 1);

  // Of several statements only the last one's rows go out, even after an
  // earlier one's filled pieces of their own.
  auto last = frames(local.get(), R"({"type":"db_query","request_id":"r","sql":"SELECT repeat('a', 2000000) AS w; )" +
                                      std::string("SELECT repeat('x', ") + std::to_string(fill + 1) + R"() AS v"})");
  EXPECT_EQ(last, over);
}

TEST_F(LocalDbTest, ChunksMayEndInsideACharacter) {
  auto local = make();
  // 'ж' takes two bytes in UTF-8, so the value is 1,400,000 bytes.
  auto out = frames(local.get(), R"({"type":"db_query","request_id":1,"sql":"SELECT repeat('ж', 700000) AS v"})");
  ASSERT_EQ(out.size(), 5u);  // 1.4 MB: three chunks
  // Chunks split bytes, not characters; only the joined text is valid UTF-8 and JSON.
  auto decoded = json::parse(joinChunks(out, 1));
  std::string expected;
  for (int i = 0; i < 700000; ++i) expected += "ж";
  EXPECT_EQ(decoded.at("rows").as_array()[0].at("v").as_string(), expected);
}

TEST_F(LocalDbTest, RefusesAReplyAboveTheLimitWithOnlyTheSizeError) {
  auto local = make();
  auto out = frames(local.get(), R"({"type":"db_query","request_id":"big","sql":"SELECT repeat('y', 2000000) AS v"})",
                    dbResponseLimit(json::parse(R"({"maxDbResponseBytes":100})").as_object()));
  ASSERT_EQ(out.size(), 1u);
  // Above the limit only an error frame goes out, with no start frame or chunks.
  EXPECT_EQ(out[0],
            R"({"type":"db_query_result","request_id":"big","error":{"code":"RESULT_TOO_LARGE","message":"Ответ базы превышает допустимый размер; используйте постраничную выборку"}})");
  // Many rows that pass the limit only together are refused too.
  auto rows = frames(local.get(), R"({"type":"db_query","request_id":2,"sql":"SELECT g FROM generate_series(1, 300000) g"})",
                     DB_RESPONSE_MIN_LIMIT);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("RESULT_TOO_LARGE"), std::string::npos);

  // A frame of exactly the limit goes out; one byte more does not.
  const std::string prefix = R"({"type":"db_query","request_id":"big","sql":"SELECT repeat('y', )";
  auto empty = frames(local.get(), prefix + R"(0) AS v"})", DB_RESPONSE_MIN_LIMIT);
  ASSERT_EQ(empty.size(), 1u);
  // As before, fill makes the one-frame reply exactly DB_RESPONSE_MIN_LIMIT bytes.
  const std::size_t fill = DB_RESPONSE_MIN_LIMIT - empty[0].size();
  auto exact = frames(local.get(), prefix + std::to_string(fill) + R"() AS v"})", DB_RESPONSE_MIN_LIMIT);
  // A reply at exactly the limit is allowed, and being above the chunk size it goes out in chunks.
  ASSERT_EQ(exact.size(), 4u);  // start, two chunks, end
  EXPECT_EQ(joinChunks(exact, "big").size(), DB_RESPONSE_MIN_LIMIT - std::string(R"("type":"db_query_result","request_id":"big",)").size());
  // One byte over the limit gives the same error frame as the 2,000,000-byte query, which used the
  // same request_id.
  EXPECT_EQ(frames(local.get(), prefix + std::to_string(fill + 1) + R"() AS v"})", DB_RESPONSE_MIN_LIMIT), out);

  // Only the last statement's result counts against the limit.
  auto small = frames(local.get(), R"({"type":"db_query","request_id":3,"sql":"SELECT repeat('y', 2000000) AS v; SELECT 1 AS n"})",
                      DB_RESPONSE_MIN_LIMIT);
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0], R"({"type":"db_query_result","request_id":3,"rows":[{"n":1}],"rowCount":1,"fields":[{"name":"n"}]})");
}

// ---- pinned connections ----

TEST_F(LocalDbTest, RunsATransactionOnOnePinnedConnection) {
  auto local = make();
  // The table is made by the cluster's admin and granted to the application role; TRUNCATE clears
  // rows left by earlier runs.
  db.psql("CREATE TABLE IF NOT EXISTS pin_t (n integer); GRANT ALL ON pin_t TO pyxa_app; TRUNCATE pin_t");
  auto connected = frames(local.get(), R"({"type":"db_connect","request_id":"c"})");
  ASSERT_EQ(connected.size(), 1u);
  auto reply = json::parse(connected[0]).as_object();
  ASSERT_EQ(reply.at("type"), "db_connect_result");
  const std::string id(reply.at("connection_id").as_string());
  // A connection id is 16 lowercase hex digits.
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  std::vector<json::value> pids;
  for (const char* sql : {"BEGIN", "INSERT INTO pin_t VALUES (1)", "SELECT count(*)::int AS n FROM pin_t", "COMMIT"}) {
    SCOPED_TRACE(sql);
    auto out = frames(local.get(), R"({"type":"db_query","request_id":1,"connection_id":")" + id +
                                       R"(","sql":")" + sql + R"(; SELECT pg_backend_pid() AS pid"})");
    ASSERT_EQ(out.size(), 1u);
    auto result = json::parse(out[0]).as_object();
    ASSERT_FALSE(result.contains("error")) << out[0];
    pids.push_back(result.at("rows").as_array()[0].at("pid"));
  }
  // All four statements ran in one server process, so the transaction spanned them.
  for (const auto& pid : pids) EXPECT_EQ(pid, pids[0]);
  // A pooled statement meanwhile uses another connection.
  EXPECT_NE(single(*local, "SELECT pg_backend_pid() AS v"), pids[0]);

  auto released = frames(local.get(), R"({"type":"db_release","request_id":"x","connection_id":")" + id + R"("})");
  EXPECT_EQ(released, std::vector<std::string>{R"({"type":"db_release_result","request_id":"x"})"});
  EXPECT_EQ(local->pinnedCount(), 0u);
  // The count of 1 shows that the COMMIT on the pinned connection took effect.
  EXPECT_EQ(single(*local, "SELECT count(*)::int AS v FROM pin_t"), 1);
  EXPECT_EQ(log.count("Pyxa Node DB: выделено транзакционное соединение " + id), 1);
  EXPECT_EQ(log.count("Pyxa Node DB: транзакционное соединение освобождено " + id), 1);
  // Log lines name the connection id but never the SQL text or table.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find("pin_t"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("INSERT"), std::string::npos) << line.text;
  }
}

TEST_F(LocalDbTest, RunsStatementsForOnePinnedConnectionInArrivalOrder) {
  auto local = make();
  std::string id = connect(*local);
  ASSERT_FALSE(queryOn(*local, id, "CREATE TEMP TABLE order_t (id serial, n integer)").error);
  int finished = 0;
  std::vector<std::string> errors;
  // The first statement sleeps, so later ones would finish first if they did not wait their turn.
  for (const char* sql : {"SELECT pg_sleep(0.3); INSERT INTO order_t (n) VALUES (1)",
                          "INSERT INTO order_t (n) VALUES (2)", "INSERT INTO order_t (n) VALUES (3)"}) {
    // All three are queued before the loop runs, in this order.
    boost::asio::co_spawn(io, local->queryOn(id, sql), [&](std::exception_ptr, QueryOutcome outcome) {
      if (outcome.error) errors.push_back(outcome.error->message);
      ++finished;
    });
  }
  ASSERT_TRUE(runUntil(io, [&] { return finished == 3; }, 20s));
  // errors.front() is read only when the check fails, that is when errors is not empty.
  EXPECT_TRUE(errors.empty()) << errors.front();
  auto outcome = queryOn(*local, id, "SELECT array_agg(n ORDER BY id) AS v FROM order_t");
  // Ordering by the serial id shows the inserts ran in arrival order.
  EXPECT_EQ(outcome.result.rows()[0].at("v"), json::parse("[1,2,3]"));
}

TEST_F(LocalDbTest, LosingTheChannelDestroysPinnedConnections) {
  auto local = make();
  db.psql("CREATE TABLE IF NOT EXISTS lost_t (n integer); GRANT ALL ON lost_t TO pyxa_app; TRUNCATE lost_t");
  std::string first = connect(*local);
  std::string second = connect(*local);
  for (const auto& id : {first, second}) {
    // Each pinned connection is left inside an open transaction.
    ASSERT_FALSE(queryOn(*local, id, "BEGIN; INSERT INTO lost_t VALUES (1)").error);
  }
  const std::size_t open = local->openConnections();
  // releaseAll closes every pinned connection without pooling it, so the open transactions are
  // rolled back.
  local->releaseAll();
  EXPECT_EQ(log.count("Pyxa Node DB: аварийно закрыты транзакционные соединения: 2"), 1);
  // Exactly the two pinned connections close; the pool's other connections stay.
  EXPECT_EQ(local->openConnections(), open - 2);
  // 0 rows shows that neither insert was committed.
  EXPECT_EQ(single(*local, "SELECT count(*)::int AS v FROM lost_t"), 0);
  auto outcome = queryOn(*local, first, "SELECT 1");
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, "UNKNOWN_CONNECTION");
  // A second releaseAll with nothing pinned writes no log line, so the count stays at 1.
  local->releaseAll();  // nothing pinned: no line
  EXPECT_EQ(log.count("Pyxa Node DB: аварийно закрыты транзакционные соединения: 2"), 1);
}

TEST_F(LocalDbTest, LosingTheChannelEndsAStatementStillRunning) {
  auto local = make();
  std::string id = connect(*local);
  std::optional<QueryOutcome> running, queued;
  boost::asio::co_spawn(io, local->queryOn(id, "SELECT pg_sleep(30)"),
                        [&](std::exception_ptr, QueryOutcome outcome) { running = std::move(outcome); });
  boost::asio::co_spawn(io, local->queryOn(id, "SELECT 1"),
                        [&](std::exception_ptr, QueryOutcome outcome) { queued = std::move(outcome); });
  // The predicate never holds; this just runs the loop for 300 ms so the sleep starts.
  runUntil(io, [] { return false; }, 300ms);
  ASSERT_FALSE(running);
  const auto started = std::chrono::steady_clock::now();
  local->releaseAll();
  ASSERT_TRUE(runUntil(io, [&] { return running && queued; }, 5s));
  // The 30-second sleep is cut short rather than awaited.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(running->error);
  // The statement queued behind it fails as well instead of running.
  EXPECT_TRUE(queued->error);
  // The pinned connection is closed, not returned to the pool.
  EXPECT_EQ(local->openConnections(), 0u);
  // The pool goes on with new connections.
  EXPECT_EQ(single(*local, "SELECT 3 AS v"), 3);
}

TEST_F(LocalDbTest, AConnectWaitingWhenTheChannelIsLostPinsNothing) {
  // With a pool of one, the first connect pins the only connection, so the second connect waits.
  auto local = make(1);
  connect(*local);
  std::optional<ConnectOutcome> waiting;
  boost::asio::co_spawn(io, local->connect(),
                        [&](std::exception_ptr, ConnectOutcome outcome) { waiting = std::move(outcome); });
  runUntil(io, [] { return false; }, 300ms);
  ASSERT_FALSE(waiting);
  local->releaseAll();
  ASSERT_TRUE(runUntil(io, [&] { return waiting.has_value(); }, 5s));
  // The waiting connect fails and gets no id, so nothing stays pinned.
  EXPECT_TRUE(waiting->error);
  EXPECT_TRUE(waiting->connectionId.empty());
  EXPECT_EQ(local->pinnedCount(), 0u);
  // The one connection is free again: a statement runs at once, not after
  // the ten seconds of waiting for a connection that nobody gives back.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(single(*local, "SELECT 5 AS v"), 5);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  int pins = 0;
  // Counting the log lines shows the waiting connect never pinned a connection.
  for (const auto& line : log.lines()) pins += line.text.starts_with("Pyxa Node DB: выделено транзакционное соединение ");
  EXPECT_EQ(pins, 1);  // only the first connect's
}

TEST_F(LocalDbTest, NoticesAPinnedConnectionThatTheServerEnded) {
  auto local = make();
  std::string id = connect(*local);
  auto pid = queryOn(*local, id, "SELECT pg_backend_pid() AS pid").result.rows()[0].at("pid");
  // The cluster's admin ends the pinned connection's server process from outside.
  db.psql("SELECT pg_terminate_backend(" + json::serialize(pid) + ")");
  // The loop sees the server's goodbye while nothing waits on the connection.
  runUntil(io, [] { return false; }, 300ms);
  // A dead pinned connection gives an error, not a hang.
  auto outcome = queryOn(*local, id, "SELECT 1");
  ASSERT_TRUE(outcome.error);
  EXPECT_FALSE(outcome.error->message.empty());
  // Releasing the dead connection must still work, and the pool goes on afterwards.
  local->release(id);
  EXPECT_EQ(single(*local, "SELECT 4 AS v"), 4);
}

TEST_F(LocalDbTest, ReleaseInsideATransactionClosesInsteadOfPooling) {
  auto local = make();
  db.psql("CREATE TABLE IF NOT EXISTS leak_t (n integer); GRANT ALL ON leak_t TO pyxa_app; TRUNCATE leak_t");
  std::string id = connect(*local);
  // The transaction is left open before the release.
  ASSERT_FALSE(queryOn(*local, id, "BEGIN; INSERT INTO leak_t VALUES (1)").error);
  local->release(id);
  // A connection released inside a transaction is closed rather than kept idle, since reuse would
  // run later statements in that transaction.
  EXPECT_EQ(local->idleConnections(), 0u);
  EXPECT_EQ(log.count("Pyxa Node DB: соединение PostgreSQL закрыто"), 1);
  // The next pooled statement does not land inside the abandoned transaction.
  ASSERT_FALSE(query(*local, "INSERT INTO leak_t VALUES (2)").error);
  // Only 2 is stored: the abandoned transaction's 1 was rolled back with the closed connection.
  EXPECT_EQ(db.psql("SELECT string_agg(n::text, ',') FROM leak_t"), "2\n");
}

// ---- the pool ----

TEST(PoolOptionsTest, MapsTheSettingsRecord) {
  // poolMax becomes the pool's max; the port number becomes text.
  auto o = poolOptions(json::parse(R"({"host":"db","port":5433,"name":"pyxa","user":"u","password":"p","poolMax":4})")
                           .as_object());
  EXPECT_EQ(o.connect.host, "db");
  EXPECT_EQ(o.connect.port, "5433");
  EXPECT_EQ(o.connect.database, "pyxa");
  EXPECT_EQ(o.connect.user, "u");
  EXPECT_EQ(o.connect.password, "p");
  EXPECT_EQ(o.max, 4u);
  // With no setting, idle connections close after 30 s and an open gives up after 10 s.
  EXPECT_EQ(o.idleTimeout, 30'000ms);
  EXPECT_EQ(o.connect.timeout, 10'000ms);
}

TEST_F(LocalDbTest, RunsUpToPoolMaxStatementsAtOnce) {
  auto local = make(3);
  int finished = 0;
  std::size_t mostOpen = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    // Six statements of 0.4 s each compete for three connections.
    boost::asio::co_spawn(io, local->query("SELECT pg_sleep(0.4)"), [&](std::exception_ptr, QueryOutcome outcome) {
      EXPECT_FALSE(outcome.error);
      ++finished;
    });
  }
  ASSERT_TRUE(runUntil(io, [&] {
    // The predicate runs as the loop turns, recording the most connections open at once.
    mostOpen = std::max(mostOpen, local->openConnections());
    return finished == 6;
  }, 20s));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(mostOpen, 3u);
  // Three at a time means two rounds of 0.4 s, at least 800 ms.
  EXPECT_GE(elapsed, 800ms);   // two rounds
  EXPECT_LT(elapsed, 1600ms);  // not six
  // Exactly three opens: freed connections are reused, not reopened.
  EXPECT_EQ(log.count("Pyxa Node DB: соединение PostgreSQL открыто"), 3);
}

TEST_F(LocalDbTest, GivesUpAfterTenSecondsWhenEveryConnectionIsTaken) {
  auto local = make(2);
  // Both connections of the pool are pinned, so nothing is left for the third connect.
  std::string first = connect(*local);
  connect(*local);
  const auto started = std::chrono::steady_clock::now();
  auto out = frames(local.get(), R"({"type":"db_connect","request_id":"third"})");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(out.size(), 1u);
  auto reply = json::parse(out[0]).as_object();
  EXPECT_EQ(reply.at("type"), "db_connect_result");
  // A connect that waits past the connect timeout of 10 s gives ETIMEDOUT.
  EXPECT_EQ(reply.at("error").at("code"), "ETIMEDOUT");
  EXPECT_GE(elapsed, 9'900ms);
  EXPECT_LT(elapsed, 12s);

  // A waiting statement gets the connection that comes free.
  bool done = false;
  boost::asio::co_spawn(io, local->query("SELECT 1 AS v"), [&](std::exception_ptr, QueryOutcome outcome) {
    EXPECT_FALSE(outcome.error);
    done = true;
  });
  runUntil(io, [] { return false; }, 200ms);
  EXPECT_FALSE(done);
  // A pinned connection released outside a transaction goes back to the pool, where the waiting
  // statement takes it.
  local->release(first);
  EXPECT_TRUE(runUntil(io, [&] { return done; }, 2s));
}

TEST_F(LocalDbTest, ClosesIdleConnections) {
  pg::PoolOptions options = poolOptions(db.appDatabase());
  // A short idle timeout lets the test see the pool close an idle connection.
  options.idleTimeout = 300ms;
  auto local = make(options);
  ASSERT_FALSE(query(*local, "SELECT 1").error);
  // After the statement its connection stays open as idle.
  EXPECT_EQ(local->idleConnections(), 1u);
  runUntil(io, [&] { return local->openConnections() == 0; }, 3s);
  EXPECT_EQ(local->openConnections(), 0u);
  EXPECT_EQ(log.count("Pyxa Node DB: соединение PostgreSQL закрыто"), 1);
  // Closing an idle connection is logged as a plain line, not as an error.
  EXPECT_EQ(log.countErrors(""), 0);
}

TEST_F(LocalDbTest, SurvivesADatabaseRestartUnderAnIdlePool) {
  auto local = make();
  int finished = 0;
  for (int i = 0; i < 2; ++i) {
    // Two overlapping sleeps force the pool to open two connections.
    boost::asio::co_spawn(io, local->query("SELECT pg_sleep(0.1)"), [&](std::exception_ptr, QueryOutcome) { ++finished; });
  }
  ASSERT_TRUE(runUntil(io, [&] { return finished == 2; }, 10s));
  ASSERT_EQ(local->idleConnections(), 2u);
  // Lines from the opens are cleared so that only the restart's lines are counted.
  log.clear();

  db.cluster().restart();
  runUntil(io, [&] { return local->openConnections() == 0; }, 5s);
  EXPECT_EQ(local->openConnections(), 0u) << log.dump();
  // Each idle connection that the restart breaks logs one pool error and is closed.
  EXPECT_EQ(log.countErrors("Pyxa Node DB: ошибка пула PostgreSQL — "), 2) << log.dump();
  EXPECT_EQ(log.count("Pyxa Node DB: соединение PostgreSQL закрыто"), 2);
  // After the restart the pool opens a fresh connection.
  EXPECT_EQ(single(*local, "SELECT 7 AS v"), 7);
}

TEST_F(LocalDbTest, ReportsAnUnreachableDatabase) {
  auto settings = db.appDatabase();
  // Nothing listens on a free port, so the connection is refused.
  settings["port"] = test::freePort();
  auto local = std::make_unique<LocalDb>(io.get_executor(), settings, log.sink());
  auto outcome = query(*local, "SELECT 1");
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, "ECONNREFUSED");
  EXPECT_EQ(local->openConnections(), 0u);

  settings = db.appDatabase();
  settings["password"] = "wrong";
  local = std::make_unique<LocalDb>(io.get_executor(), settings, log.sink());
  outcome = query(*local, "SELECT 1");
  ASSERT_TRUE(outcome.error);
  // The server's SQLSTATE and message pass through unchanged.
  EXPECT_EQ(outcome.error->code, "28P01");
  EXPECT_EQ(outcome.error->message, "password authentication failed for user \"pyxa_app\"");
  // Failing to open a connection is reported to the caller only, never logged.
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(LocalDbTest, GivesUpOnAServerThatNeverAnswers) {
  // The listener's backlog completes the TCP handshake; nobody ever answers.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  pg::PoolOptions options = poolOptions(db.appDatabase());
  options.connect.port = std::to_string(silent.local_endpoint().port());
  // The connect timeout is lowered so the test does not wait 10 s.
  options.connect.timeout = 500ms;
  auto local = make(options);
  const auto started = std::chrono::steady_clock::now();
  auto outcome = query(*local, "SELECT 1");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, "ETIMEDOUT");
  EXPECT_EQ(outcome.error->message, "не удалось открыть соединение с базой за 1 с");
  // The open gives up around the 500 ms timeout.
  EXPECT_GE(elapsed, 450ms);
  EXPECT_LT(elapsed, 3s);
  EXPECT_EQ(local->openConnections(), 0u);
}

TEST_F(LocalDbTest, EndClosesThePoolAndRefusesLaterWork) {
  auto local = make();
  // One pinned connection is taken before the pooled query below.
  std::string id = connect(*local);
  ASSERT_FALSE(query(*local, "SELECT 1").error);  // a second connection, idle now
  // end closes the pinned connection, which is logged as abandoned, and the idle one; both are
  // logged as closed.
  local->end();
  EXPECT_EQ(local->openConnections(), 0u);
  EXPECT_EQ(log.count("Pyxa Node DB: аварийно закрыты транзакционные соединения: 1"), 1);
  EXPECT_EQ(log.count("Pyxa Node DB: соединение PostgreSQL закрыто"), 2);
  // After end, pooled statements and connects are refused.
  EXPECT_TRUE(query(*local, "SELECT 1").error);
  EXPECT_TRUE(runAwaitable(io, local->connect()).error);
}

}  // namespace
}  // namespace pyxa::node
