// The control link end to end: the built pyxa-node against the built
// pyxa-central, directly, through a real CONNECT proxy and with a real
// throwaway PostgreSQL cluster behind the database probe.
#include "tests/integration/support/program.hpp"
#include "tests/pyxa-node/support/db_cluster.hpp"
#include "tests/pyxa-node/support/net_support.hpp"
#include "tests/support/test_env.hpp"

#include "common/encoding.hpp"
#include "common/random.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <sstream>

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pyxa::test::Program;

namespace {

// The waits, in seconds, of the control channel's reconnect lines in `text`, in order.
std::vector<int> reconnectWaits(const std::string& text) {
  // Captures the whole seconds in each reconnect line; used on the node's console output and on
  // its log file alike.
  static const std::regex line("Pyxa Node: повтор подключения через ([0-9]+) с");
  std::vector<int> waits;
  for (std::sregex_iterator i(text.begin(), text.end(), line), end; i != end; ++i) waits.push_back(std::stoi((*i)[1]));
  return waits;
}

// A wait the schedule put at `scheduled` seconds, spread by up to a fifth either way and shown rounded.
bool spreadFrom(int shown, int scheduled) { return std::abs(shown - scheduled) <= scheduled / 5 + 1; }

// Each test gets its own folder, a fresh random secret written there as the only one pyxa-central
// is given, and two free ports. Central and node run as child programs with that folder as their
// working directory.
class ControlLink : public ::testing::Test {
 protected:
  // The file holds the secret plus a newline; nodeConfig gives the node the bare secret.
  ControlLink() : secret_(pyxa::random::randomToken(32)) {
    pyxa::test::writeFile(dir_ / "central.secret", secret_ + "\n");
  }

  // extra arguments follow the fixed ones; ++centralRuns_ gives each run its own label, central1,
  // central2 and so on.
  void startCentral(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{(pyxa::test::binDir() / "pyxa-central").string(),
                                  "--control-port", std::to_string(controlPort_),
                                  "--data-port", std::to_string(dataPort_),
                                  "--secret-file", (dir_ / "central.secret").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The earlier central is released before the new one starts on the same ports.
    central_.reset();
    central_ = std::make_unique<Program>(argv, dir_.path(), "central" + std::to_string(++centralRuns_));
    // Once this returns, the listening line has appeared, so the control port is open.
    ASSERT_TRUE(central_->waitForOut("control listening on", 10s)) << central_->out() << central_->err();
  }

  // A 300 ms heartbeat keeps waits short. Plain local HTTP on a fresh port avoids a certificate.
  // The log path is found later under node/, beside the settings file, although the working folder
  // is dir_.
  json::object nodeConfig() const {
    return {{"controlHost", "127.0.0.1"},
            {"controlPort", controlPort_},
            {"dataHost", "127.0.0.1"},
            {"dataPort", dataPort_},
            {"nodeSecret", secret_},
            {"heartbeatIntervalMs", 300},
            {"localAllowInsecureHttp", true},
            {"localHttpPort", pyxa::test::freePort()},
            {"logFile", "logs/node.log"}};
  }

  // Writes the settings and starts the node without waiting; each test waits for the line it
  // needs, and a later call replaces node_.
  void startNode(const json::object& config) {
    pyxa::test::writeFile(dir_ / "node/pyxa-node.config.json", json::serialize(config));
    node_ = std::make_unique<Program>(
        std::vector<std::string>{(pyxa::test::binDir() / "pyxa-node").string(),
                                 (dir_ / "node/pyxa-node.config.json").string()},
        dir_.path(), "node");
  }

  // The frames of `kind` that pyxa-central reports, in order, with the number
  // of the connection each came on.
  std::vector<std::pair<int, json::object>> received(const std::string& kind) const {
    // Lines carrying both " received <kind> " and "control #" yield the JSON after the marker and
    // the number after "#"; other lines are skipped. For "control #2 received hello {...}", the
    // result is (2, the hello object), since hash + 9 skips "control #".
    std::vector<std::pair<int, json::object>> frames;
    std::istringstream in(central_->out());
    const std::string marker = " received " + kind + " ";
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(marker);
      const auto hash = line.find("control #");
      if (at == std::string::npos || hash == std::string::npos) continue;
      const int conn = std::atoi(line.c_str() + hash + 9);
      frames.emplace_back(conn, json::parse(line.substr(at + marker.size())).as_object());
    }
    return frames;
  }

  // All output of both programs, plus the node log if it exists, for failure messages and for
  // checking that secrets never appear.
  std::string everything() const {
    std::string all = (central_ ? central_->out() + central_->err() : "") + (node_ ? node_->out() + node_->err() : "");
    std::error_code ec;
    if (fs::exists(dir_ / "node/logs/node.log", ec)) all += pyxa::test::readFile(dir_ / "node/logs/node.log");
    return all;
  }

  pyxa::test::TempDir dir_;
  std::string secret_;
  int controlPort_ = pyxa::test::freePort();
  int dataPort_ = pyxa::test::freePort();
  int centralRuns_ = 0;
  std::unique_ptr<Program> central_;
  std::unique_ptr<Program> node_;
};

TEST_F(ControlLink, HelloHeartbeatPushedFramesAndStop) {
  startCentral();
  json::object config = nodeConfig();
  config["nodeDbVersion"] = "db-7";
  config["schemaVersion"] = 0;  // 0 reports null
  startNode(config);
  ASSERT_TRUE(central_->waitForOut("hello accepted: factory", 10s)) << central_->out() << node_->err();
  ASSERT_TRUE(node_->waitForOut("Pyxa Node: подключён — завод TEST", 5s)) << node_->out();
  // Waiting for the third heartbeat means at least one heartbeat follows an acknowledgement, which
  // the latency check needs.
  ASSERT_TRUE(central_->waitForOut("received heartbeat", 5s, 3)) << central_->out();

  auto hellos = received("hello");
  ASSERT_EQ(hellos.size(), 1u);
  const json::object& hello = hellos[0].second;
  std::vector<std::string> keys;
  for (const auto& kv : hello) keys.emplace_back(kv.key());
  // Keys are compared in order, so the order the node writes them in is part of what is checked.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "secret", "nodeVersion", "nodeDbVersion", "schemaVersion",
                                            "dbConnected", "localTlsExpiresAt", "localInsecureHttp", "systemLoad"}));
  EXPECT_EQ(hello.at("nodeVersion"), "1.0.0");
  EXPECT_EQ(hello.at("nodeDbVersion"), "db-7");
  EXPECT_TRUE(hello.at("schemaVersion").is_null());
  EXPECT_TRUE(hello.at("dbConnected").is_null());  // no local database set up
  EXPECT_EQ(hello.at("localInsecureHttp"), true);
  EXPECT_TRUE(hello.at("systemLoad").at("cpuPct").is_null());  // first reading of the process
  EXPECT_TRUE(hello.at("systemLoad").at("ramTotalMb").is_int64());

  auto beats = received("heartbeat");
  ASSERT_GE(beats.size(), 3u);
  // Only the hello carries the secret.
  EXPECT_FALSE(beats[0].second.contains("secret"));
  EXPECT_TRUE(beats[0].second.at("latencyMs").is_null());  // nothing measured before the first ack
  EXPECT_TRUE(beats[2].second.at("latencyMs").is_int64());
  // By the third heartbeat the process has an earlier reading, so CPU use is a number.
  EXPECT_FALSE(beats[2].second.at("systemLoad").at("cpuPct").is_null());

  // Messages that do not parse, lack a text type or have an unknown type change nothing.
  for (const char* junk : {"not json", R"({"no":"type"})", R"({"type":5})", R"(["type"])",
                           R"({"type":"surprise","dataToken":"x","forceShiftUntil":"2030-01-01"})"})
    central_->send(std::string("control send ") + junk);
  // An error frame is only reported: two more heartbeats still come on connection 1, and no
  // reconnect line appears.
  central_->send("control error проверка ошибки");
  ASSERT_TRUE(node_->waitForErr("Pyxa Node: сервер вернул ошибку — проверка ошибки", 5s)) << node_->err();
  const std::size_t beatsBefore = received("heartbeat").size();
  // The count argument waits for that many matches in all, here two more heartbeats than were
  // already seen.
  ASSERT_TRUE(central_->waitForOut("received heartbeat", 5s, static_cast<int>(beatsBefore) + 2));
  EXPECT_EQ(received("heartbeat").back().first, 1);  // still the first connection
  EXPECT_EQ(Program::count(node_->out(), "Pyxa Node: повтор подключения"), 0) << node_->out();

  // A migration without a migration login is refused by the node.
  central_->send(R"(control migration {"request_id":"m1","name":"001_x.sql","sql":"SELECT 1"})");
  ASSERT_TRUE(central_->waitForOut("received migration_result", 5s)) << central_->out();
  const json::object result = received("migration_result").at(0).second;
  EXPECT_EQ(result.at("request_id"), "m1");
  // The node answers with an error under the same request_id instead of running the SQL.
  EXPECT_EQ(result.at("error").at("message"), "узел не настроен на миграционную роль");

  // Stop: a close frame with 1000, exit code 0.
  node_->signal(SIGINT);
  EXPECT_EQ(node_->waitExit(5s), 0);
  EXPECT_TRUE(central_->waitForOut("control #1 closed 1000 client stop", 5s)) << central_->out();

  // The secret reaches neither the console nor the log.
  const std::string all = everything();
  EXPECT_EQ(all.find(secret_), std::string::npos);
  EXPECT_NE(pyxa::test::readFile(dir_ / "node/logs/node.log").find("[INFO] Pyxa Node: подключён — завод TEST"),
            std::string::npos);
}

TEST_F(ControlLink, ReconnectWaitsGrowAndResetAfterAHandshake) {
  startNode(nodeConfig());  // nothing listens yet
  ASSERT_TRUE(node_->waitForOut("Pyxa Node: повтор подключения через ", 8s, 2)) << node_->out() << node_->err();
  EXPECT_TRUE(node_->waitForErr("Pyxa Node: не удалось установить соединение — ", 1s)) << node_->err();
  const std::vector<int> first = reconnectWaits(node_->out());
  ASSERT_GE(first.size(), 2u);
  // The first two waits are about 3 and 6 seconds, spread by up to a fifth plus one for rounding:
  // spreadFrom(4, 3) holds because 3/5 is 0 and the gap is 1.
  EXPECT_TRUE(spreadFrom(first[0], 3) && spreadFrom(first[1], 6)) << node_->out();

  startCentral();
  ASSERT_TRUE(central_->waitForOut("hello accepted: factory", 12s)) << node_->out();
  // A cut connection is retried after 3 s again, not after the grown wait.
  const auto cut = std::chrono::steady_clock::now();
  // control drop makes central cut the link; the node's return is the second "hello accepted".
  central_->send("control drop");
  ASSERT_TRUE(central_->waitForOut("hello accepted: factory", 8s, 2)) << central_->out() << node_->out();
  const auto waited = std::chrono::steady_clock::now() - cut;
  EXPECT_GE(waited, 2000ms);  // 3 s spread by up to a fifth
  EXPECT_LT(waited, 5500ms);
  const std::vector<int> waits = reconnectWaits(node_->out());
  ASSERT_GE(waits.size(), 3u);
  EXPECT_TRUE(spreadFrom(waits.back(), 3)) << node_->out();
  // The last hello came on the second connection.
  EXPECT_EQ(received("hello").back().first, 2);

  // Ending with SIGTERM while the link is up also exits with 0.
  node_->signal(SIGTERM);
  EXPECT_EQ(node_->waitExit(5s), 0);
}

TEST_F(ControlLink, UnknownSecretIsRefused) {
  startCentral();
  json::object config = nodeConfig();
  config["nodeSecret"] = "some-other-secret-value";
  startNode(config);
  ASSERT_TRUE(central_->waitForOut("hello refused: unknown node secret", 10s)) << central_->out();
  // A refused hello is shown on the error output and followed by a reconnect, never by the
  // connected line.
  EXPECT_TRUE(node_->waitForErr("Pyxa Node: сервер вернул ошибку — неизвестный секрет узла", 5s)) << node_->err();
  EXPECT_TRUE(node_->waitForOut("Pyxa Node: повтор подключения через ", 5s)) << node_->out();
  EXPECT_EQ(Program::count(node_->out(), "подключён — завод"), 0);
  // The wrong secret appears in no output or log either.
  EXPECT_EQ(everything().find("some-other-secret-value"), std::string::npos);
}

// Each case starts a node from the given settings text and expects exit code 1, a known error text
// and the start banner only in the first case. A settings file opening with a UTF-8 byte-order
// mark counts as corrupt.
TEST_F(ControlLink, StartFailuresEndWithCodeOne) {
  struct Case {
    const char* label;
    std::string configText;
    const char* expectedErr;
    bool banner;
  } cases[] = {
      {"no node secret", R"({"localAllowInsecureHttp":true,"localHttpPort":)" +
                             std::to_string(pyxa::test::freePort()) + "}",
       "Pyxa Node: не удалось запуститься — Секрет узла не задан (nodeSecret) — подключаться нечем", true},
      {"corrupt settings file", "{\"controlHost\": ", "Файл настроек pyxa-node.config.json повреждён: ", false},
      {"settings file with a byte-order mark", "\xEF\xBB\xBF{}", "Файл настроек pyxa-node.config.json повреждён: ",
       false},
      {"log folder that cannot be made", R"({"nodeSecret":"x1234567","logFile":"blocker/sub/node.log"})",
       "cannot create directories", false},
  };
  // A plain file at node/blocker makes the folder node/blocker/sub impossible to create, for the
  // last case.
  pyxa::test::writeFile(dir_ / "node/blocker", "a file where the log folder should be");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    pyxa::test::writeFile(dir_ / "node/pyxa-node.config.json", c.configText);
    Program node({(pyxa::test::binDir() / "pyxa-node").string(), (dir_ / "node/pyxa-node.config.json").string()},
                 dir_.path(), "failing");
    EXPECT_EQ(node.waitExit(10s), 1);
    EXPECT_NE(node.err().find(c.expectedErr), std::string::npos) << node.err();
    EXPECT_EQ(node.out().find("PYXA NODE ЗАПУЩЕН") != std::string::npos, c.banner) << node.out();
  }
}

// `pyxa-node cfg | head -c 50`: the reader of standard output goes after the
// first bytes. The agent keeps running and keeps its log file; a line it
// cannot write to the console is lost there only.
TEST_F(ControlLink, ClosedStandardOutputDoesNotEndTheAgent) {
  // No central: the control channel fails and logs a reconnect line on
  // standard output after 3 s, by then to a pipe nobody reads.
  pyxa::test::writeFile(dir_ / "node/pyxa-node.config.json", json::serialize(nodeConfig()));
  int pipeFds[2];
  // O_CLOEXEC keeps both ends out of the child apart from the write end handed over as its
  // standard output.
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);  // the agent gets only the write end
  node_ = std::make_unique<Program>(std::vector<std::string>{(pyxa::test::binDir() / "pyxa-node").string(),
                                                             (dir_ / "node/pyxa-node.config.json").string()},
                                    dir_.path(), "node", std::vector<std::pair<std::string, std::string>>{},
                                    pipeFds[1]);
  // The parent's copy of the write end goes at once, so only the node holds it.
  close(pipeFds[1]);
  char head[50];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = read(pipeFds[0], head + got, sizeof head - got);
    // A zero or negative read means the node closed its output or ended before 50 bytes came.
    ASSERT_GT(n, 0) << "the agent wrote less than 50 bytes";
    got += static_cast<std::size_t>(n);
  }
  // Closing the read end leaves the node writing into a pipe nobody reads; such a write fails, and
  // by default SIGPIPE would end the process.
  close(pipeFds[0]);
  const fs::path logFile = dir_ / "node/logs/node.log";
  auto logText = [&] { return fs::exists(logFile) ? pyxa::test::readFile(logFile) : std::string(); };
  // Waits for two reconnect lines in the log, written after standard output was closed, or for the
  // node to end; the log is read afresh on each check.
  EXPECT_TRUE(node_->waitFor([&](const std::string&, const std::string&) {
    return reconnectWaits(logText()).size() >= 2 || !node_->running();
  }, 15s));
  // A zero wait only collects an exit code that is already there, for the message.
  ASSERT_TRUE(node_->running()) << "ended with " << node_->waitExit(0ms).value_or(0);
  EXPECT_GE(reconnectWaits(logText()).size(), 2u);
  node_->signal(SIGTERM);
  EXPECT_EQ(node_->waitExit(10s), 0);
}

TEST_F(ControlLink, ThroughAConnectProxyWithBasicAuth) {
  // A random password, so searching the output for it proves something.
  const std::string proxyPassword = "proxy-" + pyxa::random::randomHex(8);
  pyxa::test::Tinyproxy proxy("nodeuser", proxyPassword);
  startCentral();
  json::object config = nodeConfig();
  config["proxy"] = json::object{{"host", "127.0.0.1"}, {"port", proxy.port()}, {"username", "nodeuser"},
                                 {"password", proxyPassword}};
  startNode(config);
  ASSERT_TRUE(central_->waitForOut("hello accepted: factory", 10s)) << node_->out() << node_->err();
  ASSERT_TRUE(central_->waitForOut("received heartbeat", 5s)) << central_->out();
  node_->signal(SIGINT);
  EXPECT_EQ(node_->waitExit(5s), 0);
  const std::string all = everything();
  EXPECT_EQ(all.find(secret_), std::string::npos);
  EXPECT_EQ(all.find(proxyPassword), std::string::npos);
}

TEST_F(ControlLink, ProxyRefusingTheCredentialsIsRetried) {
  const std::string proxyPassword = "proxy-" + pyxa::random::randomHex(8);
  pyxa::test::Tinyproxy proxy("nodeuser", proxyPassword);
  startCentral();
  json::object config = nodeConfig();
  config["proxy"] = json::object{{"host", "127.0.0.1"}, {"port", proxy.port()}, {"username", "nodeuser"},
                                 {"password", proxyPassword + "-wrong"}};
  startNode(config);
  ASSERT_TRUE(node_->waitForOut("Pyxa Node: повтор подключения через ", 10s)) << node_->out() << node_->err();
  EXPECT_NE(node_->err().find("Pyxa Node: не удалось установить соединение — "), std::string::npos) << node_->err();
  // Central saw no connection, so the proxy refused the credentials before passing anything on.
  EXPECT_EQ(Program::count(central_->out(), "connected from"), 0);
  EXPECT_EQ(everything().find(proxyPassword), std::string::npos);
}

TEST_F(ControlLink, OverTls) {
  // Central's certificate comes from a throwaway authority the node does not know, so verification
  // must fail unless it is turned off.
  const pyxa::test::TestPki pki = pyxa::test::makePki({"127.0.0.1", "localhost"});
  pyxa::test::writeFile(dir_ / "tls/cert.pem", pki.certPem);
  pyxa::test::writeFile(dir_ / "tls/key.pem", pki.keyPem);
  startCentral({"--tls-cert", (dir_ / "tls/cert.pem").string(), "--tls-key", (dir_ / "tls/key.pem").string()});
  struct Case {
    const char* label;
    bool verify;
    bool connects;
  } cases[] = {
      {"a certificate of an unknown CA is refused while verifying", true, false},
      {"accepted with verification off", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    json::object config = nodeConfig();
    config["tls"] = true;
    config["tlsRejectUnauthorized"] = c.verify;
    startNode(config);
    // The WSS line shows the TLS setting was taken, before any connection is tried.
    ASSERT_TRUE(node_->waitForOut("  WSS Control: wss://127.0.0.1:", 5s)) << node_->out();
    if (c.connects) {
      ASSERT_TRUE(central_->waitForOut("hello accepted: factory", 10s)) << central_->out() << node_->err();
    } else {
      ASSERT_TRUE(node_->waitForOut("Pyxa Node: повтор подключения через ", 10s)) << node_->out();
      EXPECT_NE(node_->err().find("Pyxa Node: не удалось установить соединение — "), std::string::npos)
          << node_->err();
      EXPECT_EQ(Program::count(central_->out(), "hello accepted: factory"), 0);
    }
    node_->signal(SIGINT);
    EXPECT_EQ(node_->waitExit(5s), 0);
  }
}

// Hex SHA-256 of the text; below it is taken over the migration's source only, not over the whole
// SQL sent.
std::string sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return pyxa::encoding::hexEncode(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

TEST_F(ControlLink, DatabaseProbeAndMigration) {
  auto& db = pyxa::test::DbCluster::shared();
  // A fresh empty database the app role may connect to, dropped first in case an earlier run left
  // it.
  db.cluster().psql("postgres", "DROP DATABASE IF EXISTS probe_empty");
  db.cluster().createDatabase("probe_empty");
  db.cluster().psql("probe_empty", "GRANT CONNECT ON DATABASE probe_empty TO pyxa_app");
  startCentral();

  // A database without the table `installation`: connected, version from the settings.
  {
    json::object config = nodeConfig();
    json::object database = db.appDatabase();
    database["name"] = "probe_empty";
    config["database"] = database;
    // With no installation table, the reported version is this value from the settings.
    config["schemaVersion"] = 7;
    startNode(config);
    ASSERT_TRUE(central_->waitForOut("received hello", 10s)) << node_->out() << node_->err();
    const json::object hello = received("hello").back().second;
    EXPECT_EQ(hello.at("dbConnected"), true);
    EXPECT_EQ(hello.at("schemaVersion"), 7);
    node_->signal(SIGINT);
    ASSERT_EQ(node_->waitExit(5s), 0);
  }

  json::object config = nodeConfig();
  config["database"] = db.appDatabase();
  config["migrationDatabase"] = db.migrationDatabase();
  startNode(config);
  // Count 2: the first hello came from the probe_empty run above.
  ASSERT_TRUE(central_->waitForOut("received hello", 10s, 2)) << node_->out() << node_->err();
  const json::object hello = received("hello").back().second;
  EXPECT_EQ(hello.at("dbConnected"), true);
  EXPECT_EQ(hello.at("schemaVersion"), 42);  // from installation row 1

  // The database stops: the next heartbeats say so and the link stays up.
  db.cluster().stop();
  ASSERT_TRUE(central_->waitFor(
      [&](const std::string&, const std::string&) {
        auto beats = received("heartbeat");
        return !beats.empty() && beats.back().second.at("dbConnected") == false;
      },
      15s))
      << central_->out();
  EXPECT_TRUE(received("heartbeat").back().second.at("schemaVersion").is_null());
  // After a restart dbConnected returns to true within 20 s, still without a reconnect of the
  // control link.
  db.cluster().start();
  ASSERT_TRUE(central_->waitFor(
      [&](const std::string&, const std::string&) {
        auto beats = received("heartbeat");
        return !beats.empty() && beats.back().second.at("dbConnected") == true;
      },
      20s))
      << central_->out();
  EXPECT_EQ(Program::count(node_->out(), "Pyxa Node: повтор подключения"), 0) << node_->out();

  // A migration runs under the owner role and its result comes back; the
  // reported schema version follows the database.
  const std::string source = "CREATE TABLE probe_migrated (id int);";
  // The SQL sent also raises schema_version to 43, while the checksum and sourceBytes cover only
  // the source.
  const std::string sql = source + " UPDATE installation SET schema_version = 43 WHERE id = 1;";
  json::object migration{{"request_id", 9},       {"name", "043_probe.sql"}, {"sql", sql},
                         {"checksum", sha256Hex(source)}, {"version", 43},
                         {"sourceBytes", static_cast<std::int64_t>(source.size())}};
  central_->send("control migration " + json::serialize(migration));
  ASSERT_TRUE(central_->waitForOut("received migration_result", 15s)) << central_->out() << node_->err();
  const json::object result = received("migration_result").back().second;
  EXPECT_EQ(result.at("success"), true) << json::serialize(result);
  EXPECT_EQ(result.at("request_id"), 9);
  ASSERT_TRUE(central_->waitFor(
      [&](const std::string&, const std::string&) {
        // The next heartbeats report the version the migration wrote into the row.
        return received("heartbeat").back().second.at("schemaVersion") == 43;
      },
      10s));
  EXPECT_NE(node_->out().find("Pyxa Node: миграция \"043_probe.sql\" применена"), std::string::npos);
  // Undo the migration in the shared cluster, so later tests find version 42 again.
  db.psql("DROP TABLE probe_migrated; UPDATE installation SET schema_version = 42 WHERE id = 1;");

  node_->signal(SIGINT);
  EXPECT_EQ(node_->waitExit(5s), 0);
  const std::string all = everything();
  EXPECT_EQ(all.find(secret_), std::string::npos);
  // These literal passwords of the shared cluster's roles must not appear either.
  EXPECT_EQ(all.find("pyxa_app_pw"), std::string::npos);
  EXPECT_EQ(all.find("pyxa_migrator_pw"), std::string::npos);
}

}  // namespace
