// Faults on the factory side, end to end with the built programs: the
// database restarting under the shift service and the agent, and pyxa-central
// killed in the middle of a streamed answer. (The entry door's certificate
// going bad while the agent runs is certificate_drill_test.cpp: its minute-long
// file poll runs beside these.)
#include "tests/integration/support/data_link.hpp"
#include "tests/support/pg_cluster.hpp"

#include <boost/json/parse.hpp>

#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

using namespace std::chrono_literals;
using pyxa::test::DataLink;
using pyxa::test::HttpReply;
using pyxa::test::HttpRequest;
using pyxa::test::PgCluster;
using pyxa::test::Program;
using pyxa::test::writeFile;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The first line of `text` that holds `needle`, or "".
std::string lineWith(const std::string& text, const std::string& needle) {
  const auto at = text.find(needle);
  if (at == std::string::npos) return {};
  const auto begin = text.rfind('\n', at);
  const auto end = text.find('\n', at);
  return text.substr(begin == std::string::npos ? 0 : begin + 1,
                     end == std::string::npos ? std::string::npos : end - (begin == std::string::npos ? 0 : begin + 1));
}

// A child of this test program running `comm` (the agent), found in /proc.
pid_t childNamed(const std::string& comm) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && line.substr(open + 1, close - open - 1) == comm) return pid;
  }
  return -1;
}

// VmRSS of a process in KiB.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

// What each open descriptor of a process names ("socket:[123]", a file...).
std::vector<std::string> descriptors(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    out.push_back(std::filesystem::read_symlink(entry.path(), ec).string());
  return out;
}
int openDescriptors(pid_t pid) { return static_cast<int>(descriptors(pid).size()); }
std::string describeDescriptors(pid_t pid) {
  std::string out;
  for (const auto& d : descriptors(pid)) out += d + " ";
  return out;
}

// The descriptor count once it has not changed for 3 s (workstation
// connections that have just been answered close within a few seconds).
int settledDescriptors(pid_t pid) {
  int last = openDescriptors(pid);
  auto since = Clock::now();
  const auto until = since + 20s;
  while (Clock::now() < until && Clock::now() - since < 3s) {
    std::this_thread::sleep_for(100ms);
    const int now = openDescriptors(pid);
    if (now != last) {
      last = now;
      since = Clock::now();
    }
  }
  return last;
}

class FaultDrill : public DataLink {
 protected:
  // One throwaway cluster for this program, made on first use: the roles, the
  // stand-in schema with the agent's grants, the shift service's demo
  // sign-ins and its grants.
  static PgCluster& database() {
    static PgCluster db;
    static const bool loaded = [] {
      db.psqlFile("postgres", pyxa::test::fixture("roles.sql"));
      db.createDatabase("pyxa_test", pyxa::test::fixture("schema.sql"));
      for (const char* f : {"grants.sql", "shift_demo.sql", "shift_grants.sql"})
        db.psqlFile("pyxa_test", pyxa::test::fixture(f));
      return true;
    }();
    (void)loaded;
    return db;
  }

  boost::json::object databaseSettings(int poolMax) {
    PgCluster& db = database();
    return {{"host", db.host()},   {"port", db.port()},           {"name", "pyxa_test"},
            {"user", "pyxa_app"}, {"password", "pyxa_app_pw"}, {"poolMax", poolMax}};
  }

  // pyxa-shift on its own port with the door's certificate and the cluster.
  void startShift() {
    boost::json::object cfg{{"database", databaseSettings(2)},
                            {"port", shiftPort_},
                            {"tls",
                             {{"keyPath", (dir_ / "node/certs/key.pem").string()},
                              {"certPath", (dir_ / "node/certs/cert.pem").string()}}}};
    writeFile(dir_ / "shift/pyxa-shift.config.json", boost::json::serialize(cfg));
    shift_ = std::make_unique<Program>(
        std::vector<std::string>{(pyxa::test::binDir() / "pyxa-shift").string(),
                                 (dir_ / "shift/pyxa-shift.config.json").string()},
        dir_.path(), "shift");
    ASSERT_TRUE(shift_->waitForOut("Pyxa Shift: https://", 10s)) << shift_->out() << shift_->err();
  }

  HttpReply shiftCall(const std::string& method, const std::string& target, const std::string& body = {},
                      const std::string& token = {}) {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    if (!body.empty()) r.headers.emplace_back("content-type", "application/json");
    if (!token.empty()) r.headers.emplace_back("authorization", "Bearer " + token);
    return pyxa::test::httpRequest(shiftPort_, true, r);
  }

  // Signs the demo worker in; the session token, or "" when refused.
  std::string signIn() {
    const HttpReply r = shiftCall("POST", "/api/login", R"({"login":"worker@pyxa.local","password":"shift-demo-1"})");
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(r.body, ec);
    if (r.status != 200 || ec || !v.is_object() || !v.as_object().contains("token")) return {};
    return std::string(v.at("token").as_string());
  }

  // Sends a database frame through pyxa-central ("query <sql>", "connect",
  // "queryon <id> <sql>", "release <id>"); its request id ("q<n>").
  std::string sendDb(const std::string& command) {
    central_->send("data " + command);
    std::string id = "q";
    id += std::to_string(++dbRequests_);
    return id;
  }
  std::string sendQuery(const std::string& sql) { return sendDb("query " + sql); }
  // pyxa-central's line with the `type` reply to request `id`, or "" after `timeout`.
  std::string replyTo(const std::string& id, const std::string& type = "db_query_result",
                      std::chrono::milliseconds timeout = 15s) {
    const std::string key = "reply {\"type\":\"" + type + "\",\"request_id\":\"" + id + "\"";
    if (!central_->waitForOut(key, timeout)) return {};
    return lineWith(central_->out(), key);
  }
  static bool hasRows(const std::string& reply) { return reply.find("\",\"rows\":[") != std::string::npos; }
  static bool isError(const std::string& reply) { return reply.find("\",\"error\":{") != std::string::npos; }

  int shiftPort_ = pyxa::test::freePort();
  int dbRequests_ = 0;
  std::unique_ptr<Program> shift_;
};

// --- the database restarts --------------------------------------------------------

TEST_F(FaultDrill, DatabaseRestartIsSurvivedByTheShiftServiceAndTheAgent) {
  PgCluster& db = database();
  boost::json::object config = nodeConfig();
  config["database"] = databaseSettings(3);
  startCentral();
  startNode(config);
  startShift();
  ASSERT_TRUE(dataConnected()) << everything();

  const std::string token = signIn();
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(shiftCall("GET", "/api/tasks", {}, token).status, 200);
  // One connection pinned for a transaction, one busy in a long statement,
  // one idle in the pool.
  const std::string pinnedReply = replyTo(sendDb("connect"), "db_connect_result");
  const auto idAt = pinnedReply.find("\"connection_id\":\"");
  ASSERT_NE(idAt, std::string::npos) << pinnedReply << everything();
  const std::string pinned = pinnedReply.substr(idAt + 17, 16);
  ASSERT_TRUE(hasRows(replyTo(sendDb("queryon " + pinned + " BEGIN")))) << everything();
  const std::string sleeping = sendQuery("SELECT pg_sleep(60)");
  const std::string before = sendQuery("SELECT 1 AS one");
  ASSERT_TRUE(hasRows(replyTo(before))) << everything();

  const auto restartStarted = Clock::now();
  db.restart();
  std::cout << "[ figures  ] database restart took " << secondsSince(restartStarted) << " s\n";

  // The statement that was running fails with an answer instead of hanging.
  EXPECT_TRUE(isError(replyTo(sleeping))) << everything();
  // The very next requests after the restart succeed; neither program restarted.
  EXPECT_EQ(shiftCall("GET", "/api/tasks", {}, token).status, 200);
  EXPECT_FALSE(signIn().empty());
  const std::string after = replyTo(sendQuery("SELECT 2 AS two"));
  EXPECT_TRUE(hasRows(after)) << after << everything();
  EXPECT_TRUE(node_->waitForErr("Pyxa Node DB: ошибка пула PostgreSQL — ", 5s)) << everything();
  // The pinned connection died with its transaction: its statements fail, and
  // giving it back is answered.
  EXPECT_TRUE(isError(replyTo(sendDb("queryon " + pinned + " SELECT 1")))) << everything();
  EXPECT_FALSE(replyTo(sendDb("release " + pinned), "db_release_result").empty()) << everything();

  // The database stays down for a while: every request fails at once with an
  // answer, more requests than the pools hold connections, and none of them
  // keeps a place in a pool once the database is back.
  db.stop();
  const auto downSince = Clock::now();
  std::vector<std::string> failing;
  for (int i = 0; i < 4; ++i) failing.push_back(sendQuery("SELECT 3"));
  for (int i = 0; i < 3; ++i) {
    const HttpReply down = shiftCall("GET", "/api/tasks", {}, token);
    EXPECT_EQ(down.status, 500);
    EXPECT_EQ(down.body, R"({"error":"Внутренняя ошибка"})");
  }
  for (const auto& id : failing) EXPECT_TRUE(isError(replyTo(id))) << id << everything();
  EXPECT_LT(secondsSince(downSince), 10.0);  // refused at once, not after the pool's time-out
  EXPECT_TRUE(shift_->waitForErr("Pyxa Shift: ошибка метода — ", 5s)) << shift_->err();

  db.start();
  EXPECT_EQ(shiftCall("GET", "/api/tasks", {}, token).status, 200);
  std::vector<std::string> back;
  for (int i = 0; i < 3; ++i) back.push_back(sendQuery("SELECT 4"));
  for (const auto& id : back) EXPECT_TRUE(hasRows(replyTo(id))) << id << everything();

  // After all this the agent's pool still has its three places: three
  // statements of 4 s sent at once are answered together, not one after another.
  const auto together = Clock::now();
  std::vector<std::string> parallel;
  for (int i = 0; i < 3; ++i) parallel.push_back(sendQuery("SELECT pg_sleep(4)"));
  for (const auto& id : parallel) EXPECT_TRUE(hasRows(replyTo(id))) << id << everything();
  const double parallelSeconds = secondsSince(together);
  std::cout << "[ figures  ] three 4 s statements answered in " << parallelSeconds << " s\n";
  EXPECT_LT(parallelSeconds, 7.0);

  EXPECT_TRUE(node_->running());
  EXPECT_TRUE(shift_->running());
  // No statement text reaches either program's output.
  for (const std::string& logs : {node_->out() + node_->err(), shift_->out() + shift_->err()})
    EXPECT_EQ(logs.find("pg_sleep"), std::string::npos) << logs;
}

// --- pyxa-central killed in the middle of a streamed answer -------------------------

TEST_F(FaultDrill, CentralKilledMidStreamCutsTheWorkstationsAndLeaksNothing) {
  startCentral();
  startNode(nodeConfig());
  ASSERT_TRUE(dataConnected()) << everything();
  const pid_t agent = childNamed("pyxa-node");
  ASSERT_GT(agent, 0);

  // Warm up the paths an episode takes: a whole stream, a plain answer.
  EXPECT_EQ(request("GET", "/trickle?pieces=20&ms=5").body.size(), 20'000u);
  EXPECT_EQ(request("GET", "/fast?tag=warm").body, "tag:warm");
  const int idleFds = settledDescriptors(agent);
  const long idleKiB = residentKiB(agent);
  std::cout << "[ figures  ] agent idle: VmRSS " << idleKiB << " KiB, " << idleFds << " descriptors\n";

  constexpr int kEpisodes = 5;
  static_assert(kEpisodes >= 3, "the memory bound compares the last episode with the second");
  constexpr int kStreams = 5;
  std::vector<long> afterKiB;
  for (int episode = 1; episode <= kEpisodes; ++episode) {
    SCOPED_TRACE("episode " + std::to_string(episode));
    std::vector<std::future<HttpReply>> streams;
    for (int i = 0; i < kStreams; ++i) streams.push_back(requestLater("GET", "/trickle?pieces=2000&ms=20"));
    auto waiting = requestLater("GET", "/slow?ms=30000&tag=w");
    std::this_thread::sleep_for(1500ms);  // the streams have begun, the slow answer not

    central_->signal(SIGKILL);
    ASSERT_TRUE(central_->waitExit(5s).has_value());
    const auto killedAt = Clock::now();

    // Workstations with a begun stream have their connection cut; the one
    // still waiting is told the link broke.
    for (auto& s : streams) {
      const HttpReply cut = s.get();
      EXPECT_EQ(cut.status, 200);
      EXPECT_FALSE(cut.error.empty());
      EXPECT_LT(cut.body.size(), 2'000'000u);
    }
    const HttpReply waited = waiting.get();
    EXPECT_EQ(waited.status, 502);
    EXPECT_EQ(waited.body, "Pyxa Node: связь с Pyxa Server оборвалась");

    // A new pyxa-central on the same ports: the agent comes back on its own
    // after the first reconnect delay (3 s, spread by up to a fifth either
    // way), not at once and not much later.
    startCentral();
    ASSERT_TRUE(central_->waitForOut("data #1 connected from", 30s)) << everything();
    const double reconnect = secondsSince(killedAt);
    std::cout << "[ figures  ] episode " << episode << ": data channel reconnected " << reconnect
              << " s after the kill\n";
    EXPECT_GE(reconnect, 2.3);
    EXPECT_LE(reconnect, 15.0);
    ASSERT_TRUE(dataConnected(episode + 1, 30s)) << everything();
    const std::string tag = "again" + std::to_string(episode);
    EXPECT_EQ(request("GET", "/fast?tag=" + tag).body, "tag:" + tag);
    std::cout << "[ figures  ] episode " << episode << ": forwarding again " << secondsSince(killedAt)
              << " s after the kill\n";

    // Nothing of the episode stays behind: the descriptors come back to the
    // idle count exactly (a kept workstation or channel socket would show).
    EXPECT_TRUE(pyxa::test::waitFor([&] { return openDescriptors(agent) == idleFds; }, 10s))
        << openDescriptors(agent) << " descriptors, idle " << idleFds << ": " << describeDescriptors(agent);
    std::this_thread::sleep_for(300ms);
    afterKiB.push_back(residentKiB(agent));
    std::cout << "[ figures  ] episode " << episode << ": VmRSS " << afterKiB.back() << " KiB\n";
  }
  // Memory: the first two episodes settle the allocator a little higher (some
  // 500 KiB above idle); after that the figure stays flat (within 50 KiB over a
  // dozen episodes). Kept sockets show in the descriptor count above; memory
  // that grows by more than some 85 KiB an episode fails the second bound.
  // Under AddressSanitizer freed memory waits in its quarantine, so resident
  // memory grows by design there; its leak check covers that build instead.
  if (kSanitizedBuild) return;
  EXPECT_LT(afterKiB.back() - idleKiB, 2048) << "idle " << idleKiB << " KiB, last " << afterKiB.back() << " KiB";
  EXPECT_LT(afterKiB.back() - afterKiB[1], 256)
      << "second episode " << afterKiB[1] << " KiB, last " << afterKiB.back() << " KiB";
}

}  // namespace
