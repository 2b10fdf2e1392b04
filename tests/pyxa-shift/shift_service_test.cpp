// End-to-end: the real pyxa-shift program over HTTPS against a throwaway
// PostgreSQL cluster loaded with the stand-in schema and the demo fixtures.
#include "pyxa-shift/auth.hpp"
#include "pyxa-shift/config.hpp"
#include "tests/pyxa-shift/shift_harness.hpp"
#include "tests/support/pfx_variants.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/test_env.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace pyxa::test;

namespace {

// Account used by `signIn` in most tests; the sign-in test expects its actions to be accept,
// operation and defect, in that order.
const char* kWorker = "worker@pyxa.local";
const char* kWorkerPassword = "shift-demo-1";
// Account with a narrower right set: `SessionAndActionGuards` expects it to get 403 on accept and
// 200 on defect.
const char* kDefectOnly = "defect@pyxa.local";
const char* kDefectPassword = "shift-demo-2";
// Built from the test process id, so it is not a fixed literal. `TearDown` checks that this
// passphrase never appears on either output stream of any service started by a test.
const std::string kPfxPassphrase = "pfx-pass-" + std::to_string(::getpid());
using Headers = std::vector<std::pair<std::string, std::string>>;

// Returns a JSON null instead of throwing on malformed text. Callers that test `is_object()` then
// fail an expectation. Callers that go straight to `at()` or `as_array()` throw, which gtest
// reports as a failure of that test.
json::value parse(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  return ec ? json::value(nullptr) : v;
}

// The cluster and certificates are shared by the whole suite through static pointers. Each test
// gets its own scratch folder, port, started processes and issued tokens, which `TearDown` uses
// for its log checks.
class ShiftServiceTest : public ::testing::Test {
 protected:
  // Runs once before the suite. Both databases get the same schema, demo fixtures and grants;
  // `pyxa_aux` then gets extra rows and a slowed view, so the slow and bulk tests use it and leave
  // `pyxa_test` as plain demo data.
  static void SetUpTestSuite() {
    cluster_ = new PgCluster();
    // pyxa_aux: 6000 more marks, and a tasks view that takes a second to hold a request open.
    for (const char* db : {"pyxa_test", "pyxa_aux"}) {
      // The loop visits `pyxa_test` first, so the cluster-wide roles created there already exist
      // when `pyxa_aux` gets its fixtures and grants.
      cluster_->createDatabase(db, fixture("schema.sql"));
      if (std::string(db) == "pyxa_test") cluster_->psqlFile(db, fixture("roles.sql"));  // roles are cluster-wide
      cluster_->psqlFile(db, fixture("shift_demo.sql"));
      cluster_->psqlFile(db, fixture("shift_grants.sql"));
    }
    // Only `pyxa_aux` gets the bulk marks; `MarksListStopsAtFiveThousandRows` expects 6003 rows
    // there in all.
    cluster_->psqlFile("pyxa_aux", fixture("shift_marks_bulk.sql"));
    // The cross join with `pg_sleep(1)` returns each task row once, since the function gives one
    // row, but makes every read of the view take about a second. The database-stop and SIGTERM
    // tests act 400 ms and 300 ms into that window.
    cluster_->psql("pyxa_aux",
                   "CREATE OR REPLACE VIEW shift_tasks AS SELECT t.task_id, t.task_number, t.task_date, t.shift_no, "
                   "t.stage, t.status, t.comment, t.lines, t.source_order FROM production_tasks t, pg_sleep(1) s; "
                   "GRANT SELECT ON shift_tasks TO pyxa_app;");
    // Key, certificate and PFX are made once for the suite; tests point settings at `key.pem`,
    // `cert.pem` or `cert.pfx` inside this folder.
    certs_ = new TempDir();
    makeTestCertificates(certs_->path(), kPfxPassphrase);
  }
  // Deleting the cluster and the temporary folder here ends their lifetime with the suite; the
  // pointers are reset so no later use sees a dangling value.
  static void TearDownTestSuite() {
    delete cluster_;
    delete certs_;
    cluster_ = nullptr;
    certs_ = nullptr;
  }

  // Runs after every test, including failed ones. Every process the test started through
  // `startService` is scanned, even one that already exited, and only then are all of them
  // stopped.
  void TearDown() override {
    // No token, password or password hash ever reaches the two streams.
    std::vector<std::string> secrets = {kWorkerPassword, kDefectPassword, "pyxa_app_pw", kPfxPassphrase,
                                        "9d140fa34773e06c", "0967022f57f8d601"};
    // Tokens come from `signIn` or are pushed by hand, as in the sign-in test, so every token
    // issued to the test is part of the check.
    secrets.insert(secrets.end(), tokens_.begin(), tokens_.end());
    for (auto& process : processes_) {
      std::string logs = process->out() + process->err();
      // EXPECT rather than ASSERT, so every leaked secret in every process is reported, not just
      // the first.
      for (const auto& secret : secrets) EXPECT_EQ(logs.find(secret), std::string::npos) << "leaked: " << secret;
    }
    for (auto& process : processes_) process->stop();
    // Clearing destroys the `ShiftProcess` objects after each was stopped.
    processes_.clear();
  }

  // Writes a settings file and starts the service with it; waits for it to listen.
  ShiftProcess& startService(json::object overrides = {}, const std::string& database = "pyxa_test",
                             std::vector<std::pair<std::string, std::string>> env = {}, fs::path program = {},
                             bool mustListen = true) {
    // Each start takes a new port, and `port_` always names the most recently started service.
    // `call()` therefore talks to the last one, while earlier ones keep running until `TearDown`.
    port_ = freePort();
    // Base settings: the suite cluster through the application role, the chosen port, and PEM key
    // and certificate. Any of these top-level keys can be replaced by `overrides`.
    json::object cfg{
        {"database", json::object{{"host", "127.0.0.1"}, {"port", cluster_->port()}, {"name", database},
                                  {"user", "pyxa_app"}, {"password", "pyxa_app_pw"}}},
        {"port", port_},
        {"tls", json::object{{"keyPath", (certs_->path() / "key.pem").string()},
                             {"certPath", (certs_->path() / "cert.pem").string()}}},
    };
    // Overrides replace a whole top-level key, not merge into it. Passing `tls` drops both PEM
    // paths, and a test that changes one database field, as `ConcurrentDuplicatesGiveOneRow` does
    // for `poolMax`, must repeat all the others.
    for (auto& [key, value] : overrides) cfg[key] = value;
    // Named by the count of processes already started, for example `config-0.json` then
    // `config-1.json`, so several starts in one test never overwrite each other's settings.
    auto file = scratch_ / ("config-" + std::to_string(processes_.size()) + ".json");
    writeFile(file, json::serialize(cfg));
    // Kept in `processes_`, so `TearDown` scans its logs and stops it. The returned reference
    // stays valid when the vector grows, because only the `unique_ptr`s move.
    processes_.push_back(std::make_unique<ShiftProcess>(file, std::move(env), std::move(program)));
    // Tests that expect the start to fail pass `mustListen` false and call `waitExit` themselves.
    if (mustListen) {
      // On failure the service's error stream is printed to show why it did not listen.
      EXPECT_TRUE(processes_.back()->waitListening()) << processes_.back()->err();
    }
    return *processes_.back();
  }

  // Every call uses a fresh TLS connection to the latest service. A POST gets a JSON content type
  // even with an empty body, as for logout, so the service reads it as JSON.
  HttpResult call(const std::string& method, const std::string& target, const std::string& body = {},
                  const std::string& token = {}, Headers headers = {}) {
    if (!body.empty() || method == "POST") headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return httpRequest(port_, true, method, target, body, headers);
  }

  // Expects a 200 reply and returns an empty string when the reply has no token. Later calls with
  // that empty token then send no Authorization header at all.
  std::string signIn(const char* login, const char* password) {
    json::object body{{"login", login}, {"password", password}};
    HttpResult r = call("POST", "/api/login", json::serialize(body));
    EXPECT_EQ(r.status, 200) << r.body;
    json::value v = parse(r.body);
    if (!v.is_object() || !v.as_object().contains("token")) return {};
    std::string token(v.at("token").as_string());
    // Recorded so `TearDown` fails the test if this token shows up in the service's output.
    tokens_.push_back(token);
    return token;
  }

  // Runs one query through psql on the suite cluster. Trailing newlines are stripped so a
  // one-value result such as a count compares equal to "1".
  static std::string sql(const std::string& query, const std::string& db = "pyxa_test") {
    std::string out = cluster_->psql(db, query);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Shared by every test in the suite; `SetUpTestSuite` creates it and the database tests stop and
  // restart it.
  static PgCluster* cluster_;
  static TempDir* certs_;
  // A fresh folder per test for settings files, PFX variants and the static-file install.
  TempDir scratch_;
  // Port of the most recently started service; `call()` and the raw socket tests use it.
  int port_ = 0;
  // Every service started through `startService`, in order; `processes_.back()` is the one `port_`
  // points to.
  std::vector<std::unique_ptr<ShiftProcess>> processes_;
  // Session tokens seen in this test, checked against the logs in `TearDown`.
  std::vector<std::string> tokens_;
};

PgCluster* ShiftServiceTest::cluster_ = nullptr;
TempDir* ShiftServiceTest::certs_ = nullptr;

// --- start, settings, stop ---

TEST_F(ShiftServiceTest, StartFailuresEndWithStatusOne) {
  // Each case gives the `tls` object, the value of `allowInsecureHttp` and a piece of the expected
  // error line.
  struct Case {
    const char* label;
    json::object tls;
    json::value allowInsecure;
    const char* message;
  } cases[] = {
      {"no TLS files", json::object{}, false,
       "Pyxa Shift: HTTPS включён по умолчанию, но не заданы tls.pfxPath либо tls.keyPath/tls.certPath"},
      {"text true does not turn HTTP on", json::object{}, "true", "HTTPS включён по умолчанию"},
      {"key without certificate", json::object{{"keyPath", (certs_->path() / "key.pem").string()}}, false,
       "не заданы tls.pfxPath"},
      {"unreadable certificate",
       json::object{{"keyPath", (certs_->path() / "key.pem").string()}, {"certPath", "missing.pem"}}, false,
       "tls.certPath"},
      {"wrong PFX passphrase",
       json::object{{"pfxPath", (certs_->path() / "cert.pfx").string()}, {"pfxPassphrase", "wrong"}}, false,
       "tls.pfxPath"},
  };
  // Each case starts its own service that must not listen. It should exit with status 1 after
  // printing the banner, with the case's message on the error stream.
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The `tls` override replaces both PEM paths, so every case sees only the files it lists; in
    // the second case the string "true" must not count as turning HTTP on.
    ShiftProcess& p = startService({{"tls", c.tls}, {"allowInsecureHttp", c.allowInsecure}}, "pyxa_test", {}, {}, false);
    EXPECT_EQ(p.waitExit(), 1);
    // The banner is on stdout even though the start fails, so these failures happen after it is
    // printed.
    EXPECT_NE(p.out().find("  PYXA SHIFT ЗАПУЩЕН"), std::string::npos);
    EXPECT_NE(p.err().find(c.message), std::string::npos) << p.err();
  }

  // A taken port.
  ShiftProcess& first = startService();
  // Saved because the second process is started directly, not through `startService`, and its port
  // must be the one the first service holds.
  int taken = port_;
  auto file = scratch_ / "taken.json";
  json::object cfg{{"port", taken},
                   {"tls", json::object{{"pfxPath", (certs_->path() / "cert.pfx").string()},
                                        {"pfxPassphrase", kPfxPassphrase}}}};
  writeFile(file, json::serialize(cfg));
  // Not in `processes_`, so `TearDown` neither scans nor stops it.
  ShiftProcess second(file);
  EXPECT_EQ(second.waitExit(), 1);
  EXPECT_NE(second.err().find("не удалось слушать 127.0.0.1:" + std::to_string(taken) + " — порт уже занят другой программой"),
            std::string::npos)
      << second.err();
  // A running service stopped by SIGTERM is expected to exit with 0.
  EXPECT_EQ(first.stop(), 0);
}

TEST_F(ShiftServiceTest, DamagedSettingsFileStopsBeforeTheBanner) {
  auto file = scratch_ / "pyxa-shift.config.json";
  // Three bytes come before otherwise plain JSON, which the service must treat as a damaged
  // settings file.
  writeFile(file, "\xEF\xBB\xBF{\"port\": 1}");
  ShiftProcess p(file);
  EXPECT_EQ(p.waitExit(), 1);
  // Unlike the TLS failures above, this one comes before the banner, so stdout stays empty.
  EXPECT_EQ(p.out(), "");
  // `rfind(prefix, 0) == 0` is a starts-with test: the error stream must begin with this message,
  // naming the file by its base name.
  EXPECT_EQ(p.err().rfind("Файл настроек pyxa-shift.config.json повреждён: ", 0), 0u) << p.err();
}

TEST_F(ShiftServiceTest, BannerPfxAndStop) {
  ShiftProcess& p = startService({{"tls", json::object{{"pfxPath", (certs_->path() / "cert.pfx").string()},
                                                        {"pfxPassphrase", kPfxPassphrase}}}});
  // A rule of 40 '=' characters frames the banner above and below.
  std::string rule(40, '=');
  // Starts-with test on stdout: the framed banner with the port, then the https URL line, in
  // exactly this order.
  EXPECT_EQ(p.out().rfind(rule + "\n  PYXA SHIFT ЗАПУЩЕН\n  Порт: " + std::to_string(port_) +
                              " (REQ-11.15 — собственный адрес)\n" + rule + "\nPyxa Shift: https://127.0.0.1:" +
                              std::to_string(port_) + " (REQ-11.15 — собственный адрес, не через Pyxa Node)\n",
                          0),
            0u)
      << p.out();
  // The PFX really serves TLS: a request over HTTPS gets 200.
  EXPECT_EQ(call("GET", "/").status, 200);
  EXPECT_EQ(p.stop(), 0);
}

// Files exported by every Windows in use open. Without the legacy provider
// (no module folder to load it from) the RC2-40 one still fails, and the
// error names the algorithm instead of blaming the pass phrase.
TEST_F(ShiftServiceTest, PfxOfEveryWindowsExportOpens) {
  // One path reused for every variant; each `makePfxVariant` call writes it anew.
  const fs::path pfx = scratch_ / "variant.pfx";
  // Each export variant gets its own service, request and clean stop. Earlier services are stopped
  // here, so only the last `port_` is live.
  for (const auto& variant : pfxVariants()) {
    SCOPED_TRACE(variant.label);
    makePfxVariant(variant, certs_->path() / "key.pem", certs_->path() / "cert.pem", pfx, kPfxPassphrase);
    ShiftProcess& p =
        startService({{"tls", json::object{{"pfxPath", pfx.string()}, {"pfxPassphrase", kPfxPassphrase}}}});
    EXPECT_EQ(call("GET", "/").status, 200);
    EXPECT_EQ(p.stop(), 0);
  }

  makePfxVariant(pfxVariants().front(), certs_->path() / "key.pem", certs_->path() / "cert.pem", pfx,
                       kPfxPassphrase);
  ShiftProcess& p = startService({{"tls", json::object{{"pfxPath", pfx.string()}, {"pfxPassphrase", kPfxPassphrase}}}},
                                 "pyxa_test", {{"OPENSSL_MODULES", (scratch_ / "no-modules").string()}}, {}, false);
  EXPECT_EQ(p.waitExit(), 1);
  EXPECT_NE(p.err().find("Pyxa Shift: не удалось открыть tls.pfxPath: алгоритм шифрования не поддерживается: RC2-40-CBC"),
            std::string::npos)
      << p.err();
  // The error must blame neither the password, in Russian, nor the passphrase in any English form.
  EXPECT_EQ(p.err().find("пароль"), std::string::npos) << p.err();
  EXPECT_EQ(p.err().find("pass"), std::string::npos) << p.err();
}

TEST_F(ShiftServiceTest, PlainHttpOnlyWhenSwitchedOn) {
  // The variable turns plain HTTP on although the file says false.
  ShiftProcess& p = startService({{"allowInsecureHttp", false}}, "pyxa_test", {{"PYXASHIFT_ALLOW_INSECURE_HTTP", "1"}});
  // The warning goes to the error stream, while the http URL line goes to stdout.
  EXPECT_NE(p.err().find("Pyxa Shift: ВНИМАНИЕ — включён HTTP без шифрования. Это допустимо только по явному решению "
                         "предприятия (REQ-5.8)."),
            std::string::npos);
  EXPECT_NE(p.out().find("Pyxa Shift: http://127.0.0.1:"), std::string::npos);
  // `tls` false: a plain-HTTP request to the same port is answered.
  EXPECT_EQ(httpRequest(port_, false, "GET", "/").status, 200);
}

// --- sign-in ---

TEST_F(ShiftServiceTest, SignInRefusalsAreCountedAndLogged) {
  // A high limit, so the seven refusals below are all answered as refusals and none as a lock.
  startService({{"maxFailedAttempts", 100}});
  // A login with blanks and other letter case matches the account.
  HttpResult ok = call("POST", "/api/login", R"({"login":"  Worker@PYXA.Local ","password":"shift-demo-1"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.header("content-type"), "application/json; charset=utf-8");
  json::value body = parse(ok.body);
  EXPECT_EQ(body.at("success"), true);
  // Actions are compared as serialized text, so their order is part of the contract.
  EXPECT_EQ(json::serialize(body.at("actions")), R"(["accept","operation","defect"])");
  std::string token(body.at("token").as_string());
  tokens_.push_back(token);
  // 43 characters from the URL-safe base64 alphabet without padding: 43 × 6 = 258 bits, enough for
  // a 32-byte random value.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // No CORS header is sent, so browsers on other origins cannot read the reply.
  EXPECT_EQ(ok.header("access-control-allow-origin"), "");

  // Emptied here, so the count of rows equals the number of refusals made below.
  sql("TRUNCATE audit_log");
  struct Case {
    const char* label;
    std::string contentType;
    std::string body;
    const char* reason;
    const char* email;  // expected user_email, "" for NULL
  } cases[] = {
      {"wrong password", "application/json", R"({"login":"worker@pyxa.local","password":"nope"})", "bad_password",
       "worker@pyxa.local"},
      {"password not text", "application/json", R"({"login":"worker@pyxa.local","password":123})", "bad_password",
       "worker@pyxa.local"},
      {"unknown login kept untrimmed", "application/json", R"({"login":" ghost@pyxa.local","password":"x"})",
       "unknown_login", " ghost@pyxa.local"},
      {"inactive account, right password", "application/json",
       R"({"login":"inactive@pyxa.local","password":"shift-demo-3"})", "inactive", "inactive@pyxa.local"},
      {"no shift actions, right password", "application/json",
       R"({"login":"norights@pyxa.local","password":"shift-demo-4"})", "no_shift_rights", "norights@pyxa.local"},
      {"no body", "application/json", "", "unknown_login", ""},
      {"plain text body is not read", "text/plain", R"({"login":"worker@pyxa.local","password":"shift-demo-1"})",
       "unknown_login", ""},
  };
  // Counts refusals so far; each refusal must add exactly one audit row.
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Sent through `httpRequest` directly so each case chooses its own Content-Type; `call()`
    // would add the JSON type.
    HttpResult r = httpRequest(port_, true, "POST", "/api/login", c.body, {{"Content-Type", c.contentType}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"ok":false,"message":"Неверный логин или пароль"})");
    ++row;
    EXPECT_EQ(sql("SELECT count(*) FROM audit_log"), std::to_string(row));
    EXPECT_EQ(sql("SELECT coalesce(user_email, '<null>') || '|' || action || '|' || details || '|' || ip || '|' || "
                  "success FROM audit_log ORDER BY id DESC LIMIT 1"),
              std::string(*c.email ? c.email : "<null>") + "|shift.login_failed|{\"reason\":\"" + c.reason +
                  "\"}|127.0.0.1|false");
  }
  // Malformed JSON answers 400 before anything is counted or logged.
  HttpResult bad = call("POST", "/api/login", "{\"login\":");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"Некорректный запрос"})");
  // Still equal to the row count before the bad request.
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log"), std::to_string(row));
}

TEST_F(ShiftServiceTest, FailedAuditInsertKeepsTheReply) {
  // `pyxa_aux` is shared with later tests, so the grant is restored right after the one request
  // that needs it missing.
  sql("REVOKE INSERT ON audit_log FROM pyxa_app", "pyxa_aux");
  ShiftProcess& p = startService({}, "pyxa_aux");
  HttpResult r = call("POST", "/api/login", R"({"login":"worker@pyxa.local","password":"wrong"})");
  sql("GRANT INSERT ON audit_log TO pyxa_app", "pyxa_aux");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"ok":false,"message":"Неверный логин или пароль"})");
  // The refusal still goes out unchanged; the failed audit insert only adds a line with the
  // database's reason.
  EXPECT_NE(p.err().find("Pyxa Shift: не удалось записать в журнал предприятия — permission denied"),
            std::string::npos)
      << p.err();
}

TEST_F(ShiftServiceTest, LockDoublesPerAddressAndClearsOnSuccess) {
  // A lock after 2 consecutive failures from one address, starting at 1 second.
  startService({{"maxFailedAttempts", 2}, {"lockBaseSeconds", 1}});
  const std::string wrong = R"({"login":"worker@pyxa.local","password":"wrong"})";
  EXPECT_EQ(call("POST", "/api/login", wrong).body, R"({"ok":false,"message":"Неверный логин или пароль"})");
  // A success after a failure clears the count: the next failure is the first again.
  signIn(kWorker, kWorkerPassword);
  // After the reset this is failure one, so no lock follows.
  EXPECT_EQ(call("POST", "/api/login", wrong).status, 401);
  // From here on the audit rows count only the failures below.
  sql("TRUNCATE audit_log");
  // Second consecutive failure: the limit of 2 is reached, and the address is locked for the base
  // 1 s.
  HttpResult second = call("POST", "/api/login", wrong);  // 2nd failure: locked for 1 s
  EXPECT_EQ(second.body, R"({"ok":false,"message":"Неверный логин или пароль"})");
  // During the lock even the right password is refused, with the lock message and
  // `retryAfterSeconds`.
  HttpResult locked = call("POST", "/api/login", R"({"login":"worker@pyxa.local","password":"shift-demo-1"})");
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.body,
            R"({"ok":false,"message":"Слишком много попыток. Повторите через 1 с.","retryAfterSeconds":1})");
  // Only the failure above is in the log; the locked attempt wrote nothing.
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log"), "1");  // the locked try was not logged
  // 1100 ms waits out the 1 s lock with 100 ms to spare.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Third consecutive failure: the lock doubles to 1 × 2 = 2 s.
  EXPECT_EQ(call("POST", "/api/login", wrong).status, 401);  // 3rd failure: 2 s
  HttpResult longer = call("POST", "/api/login", wrong);
  EXPECT_EQ(parse(longer.body).at("retryAfterSeconds"), 2);
  // Two rows: the failures at 415 and 423; the locked tries at 417 and 424 wrote none.
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log"), "2");
}

// Many wrong sign-ins from one address at once all pass the lock check while
// their lookups run and are all counted: the lock that follows stays within
// its hour, however far the doubling would go.
TEST_F(ShiftServiceTest, BurstOfFailuresGivesABoundedWait) {
  // Lock at the first failure, base 1 s, so every failure past it would double the wait.
  startService({{"maxFailedAttempts", 1}, {"lockBaseSeconds", 1}});
  const std::string wrong = R"({"login":"nobody@pyxa.local","password":"wrong"})";
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  // 80 threads each send a wrong sign-in on its own connection at about the same time.
  for (int i = 0; i < 80; ++i)
    threads.emplace_back([&] {
      if (call("POST", "/api/login", wrong).status == 401) ++answered;
    });
  for (auto& t : threads) t.join();
  // Every request got 401, whether answered as a failure or as a lock.
  EXPECT_EQ(answered.load(), 80);
  HttpResult locked = call("POST", "/api/login", wrong);
  ASSERT_EQ(locked.status, 401);
  json::value body = parse(locked.body);
  ASSERT_TRUE(body.as_object().contains("retryAfterSeconds")) << locked.body;
  // Doubling once per failure over 80 failures would be far beyond any realistic wait; the reply
  // must stay between 1 s and one hour.
  const std::int64_t wait = body.at("retryAfterSeconds").to_number<std::int64_t>();
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 3600);
  EXPECT_EQ(body.at("message").as_string(), "Слишком много попыток. Повторите через " + std::to_string(wait) + " с.");

  // A base beyond the hour locks for the hour at the first failure.
  startService({{"maxFailedAttempts", 1}, {"lockBaseSeconds", 4000000000000000}});
  EXPECT_EQ(call("POST", "/api/login", wrong).status, 401);
  // The first failure locks at once, and the wait reported is capped at 3600 s even though the
  // base alone is far larger.
  EXPECT_EQ(call("POST", "/api/login", wrong).body,
            R"({"ok":false,"message":"Слишком много попыток. Повторите через 3600 с.","retryAfterSeconds":3600})");
}

// --- sessions: a fixed 12-hour lifetime, checked against a clock we move ---

TEST_F(ShiftServiceTest, SessionsLastTwelveHoursFromSignIn) {
  // Uses the auth code in-process with its own event loop, not the running service, so the clock
  // can be moved by hand.
  boost::asio::io_context io;
  json::object database{{"host", "127.0.0.1"}, {"port", cluster_->port()}, {"name", "pyxa_test"},
                        {"user", "pyxa_app"}, {"password", "pyxa_app_pw"}};
  // Same database settings as the service gets, turned into pool options by the service's own
  // helper.
  auto pool = std::make_shared<pyxa::pg::Pool>(io.get_executor(), pyxa::shift::poolOptions(database), nullptr);
  const pyxa::shift::ShiftSettings settings = pyxa::shift::ShiftSettings::fromRecord(pyxa::shift::defaults());
  // Milliseconds on a made-up clock; the lambda below reads it by reference, so changing `now`
  // moves the time auth sees.
  std::int64_t now = 1'800'000'000'000;
  pyxa::shift::PasswordChecker checker(1);
  pyxa::shift::ShiftAuth auth(pool, settings.lock, {}, checker, [&now] { return now; });

  pyxa::shift::LoginResult result;
  // The login runs as a coroutine on `io`. The pool is ended inside it after the login, and then
  // `io.run()` returns with the result filled in.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        const std::string ip = "10.0.0.7";
        const std::optional<json::value> login = json::value(kWorker);
        const std::optional<json::value> password = json::value(kWorkerPassword);
        result = co_await auth.login(ip, login, password);
        pool->end();
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.token.size(), 43u);
  // All expiry times below are measured from this moment.
  const std::int64_t signedIn = now;

  struct Case {
    const char* label;
    std::int64_t at;  // ms after sign-in
    bool live;
  } cases[] = {
      {"right after", 0, true},
      {"11 hours later", 11 * 3600 * 1000LL, true},
      {"exactly 12 hours", pyxa::shift::SESSION_TTL_MS, true},
      {"12 hours and 1 ms", pyxa::shift::SESSION_TTL_MS + 1, false},
      {"back before expiry: the record is gone", 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Moving the clock before each check changes only what the lambda returns.
    now = signedIn + c.at;
    const pyxa::shift::Session* session = auth.checkSession(result.token);
    EXPECT_EQ(session != nullptr, c.live);
    if (session) {
      EXPECT_EQ(session->login, kWorker);
      EXPECT_EQ(session->expiresAt, signedIn + pyxa::shift::SESSION_TTL_MS);
    }
  }
  // The one session was dropped by the expired check, not merely hidden.
  EXPECT_EQ(auth.sessionCount(), 0u);
  // Stops the checker made for this test.
  checker.stop();
}

// --- guards, sessions ---

TEST_F(ShiftServiceTest, SessionAndActionGuards) {
  startService();
  std::string token = signIn(kWorker, kWorkerPassword);
  std::string defectOnly = signIn(kDefectOnly, kDefectPassword);
  // Each case lacks a valid session: missing header, lower-case scheme, empty token, unknown
  // token, or two spaces after "Bearer".
  struct Case {
    const char* label;
    Headers headers;
  } cases[] = {
      {"no header", {}},
      {"lower-case bearer", {{"Authorization", "bearer " + token}}},
      {"nothing after Bearer", {{"Authorization", "Bearer "}}},
      {"unknown token", {{"Authorization", "Bearer " + std::string(43, 'A')}}},
      {"two spaces", {{"Authorization", "Bearer  " + token}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All three list routes give the same 401 body for every case.
    for (const char* path : {"/api/tasks", "/api/marks", "/api/operations"}) {
      HttpResult r = httpRequest(port_, true, "GET", path, "", c.headers);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, R"({"error":"Не выполнен вход"})");
    }
    Headers post = c.headers;
    post.emplace_back("Content-Type", "application/json");
    // The POST route also answers 401 before any permission or body check.
    EXPECT_EQ(httpRequest(port_, true, "POST", "/api/accept", R"({"objectRef":"x"})", post).status, 401);
  }
  sql("TRUNCATE shift_queue");
  // Signed in but without the accept right: 403 and no queue row, while defect, which it has,
  // writes one row.
  HttpResult forbidden = call("POST", "/api/accept", R"({"objectRef":"B-7"})", defectOnly);
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.body, R"({"error":"Нет права на это действие"})");
  EXPECT_EQ(call("POST", "/api/defect", R"({"objectRef":"B-7","note":"трещина"})", defectOnly).status, 200);
  EXPECT_EQ(sql("SELECT count(*) FROM shift_queue"), "1");

  // Logout: always 200; the token stops working.
  for (const std::string& t : {std::string(), std::string("unknown"), token}) {
    HttpResult r = call("POST", "/api/logout", "", t);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"success":true})");
  }
  // The logged-out token no longer works, while the other account's session is unaffected.
  EXPECT_EQ(call("GET", "/api/tasks", "", token).status, 401);
  EXPECT_EQ(call("GET", "/api/tasks", "", defectOnly).status, 200);
}

// --- lists ---

TEST_F(ShiftServiceTest, ListsFollowTheValueTableAndOrder) {
  // The service's zone is set through its environment, so `task_date` values show how local dates
  // become UTC.
  startService({}, "pyxa_test", {{"TZ", "Asia/Yekaterinburg"}});  // UTC+5 all year
  std::string token = signIn(kWorker, kWorkerPassword);

  // Upper-case segments and one trailing slash still reach the tasks list.
  HttpResult tasks = call("GET", "/API/Tasks/", "", token);  // any case, one trailing slash
  ASSERT_EQ(tasks.status, 200) << tasks.body;
  json::array t = parse(tasks.body).as_array();
  ASSERT_EQ(t.size(), 4u);
  std::vector<std::string> keys;
  // Object keys in reply order; `source_order`, although in the view, is not in the reply.
  for (auto& [k, v] : t[0].as_object()) keys.push_back(std::string(k));
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "task_number", "task_date", "shift_no", "stage", "status",
                                            "comment", "lines"}));
  // task_date ascending, NULLs last, then source_order.
  EXPECT_EQ(t[0].at("task_number"), "СЗ-101");
  EXPECT_EQ(t[1].at("task_number"), "СЗ-100");
  EXPECT_EQ(t[2].at("task_number"), "СЗ-102");
  EXPECT_TRUE(t[3].at("task_date").is_null());
  EXPECT_EQ(t[0].at("task_id"), "2");                            // bigint as text
  // Midnight at UTC+5 is 19:00 UTC of the previous day.
  EXPECT_EQ(t[0].at("task_date"), "2026-05-03T19:00:00.000Z");   // local midnight
  EXPECT_EQ(t[0].at("shift_no"), 2);                             // integer as number
  EXPECT_EQ(t[0].at("lines"), json::parse(R"({"note":"a\"b","lines":[1,2.5,null]})"));  // jsonb embedded
  EXPECT_EQ(t[2].at("lines"), json::parse(R"([{"qty":4,"mark":"Б-7"}])"));
  // Two trailing slashes are no longer the same route.
  EXPECT_EQ(call("GET", "/api/tasks//", "", token).status, 404);  // only one trailing slash

  HttpResult marks = call("GET", "/api/marks", "", token);
  ASSERT_EQ(marks.status, 200);
  json::array m = parse(marks.body).as_array();
  ASSERT_EQ(m.size(), 3u);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so bigint values are sent as
  // text.
  EXPECT_EQ(m[0].at("version"), "9007199254740993");  // bigint beyond 2^53 kept exact
  EXPECT_EQ(m[0].at("qty"), "12.500");                // numeric as text, scale kept
  EXPECT_EQ(m[0].at("unit_weight_kg"), "118.25");
  EXPECT_EQ(m[0].at("updated_at"), "2026-05-04T06:30:00.123Z");
  EXPECT_EQ(m[1].at("updated_at"), "2026-05-04T06:00:00.000Z");
  EXPECT_EQ(json::serialize(m[0].at("tech_operations")), R"(["assembly","welding"])");
  // Rows with a NULL project sort after all others.
  EXPECT_EQ(m[2].at("project"), nullptr);  // NULL project last
  EXPECT_EQ(m[1].at("mark"), "К-1");

  HttpResult ops = call("GET", "/api/operations", "", token);
  json::array o = parse(ops.body).as_array();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].at("operation_code"), "ASM");
  EXPECT_EQ(o[2].at("operation_code"), "AKZ");  // NULL sort_order last
  // Each operation has exactly five fields.
  EXPECT_EQ(o[0].as_object().size(), 5u);

  // Sign-in takes POST only; GET on its path is not a route.
  EXPECT_EQ(call("GET", "/api/login").status, 404);
  // HEAD gives the status and headers of GET with an empty body.
  HttpResult head = call("HEAD", "/api/tasks", "", token);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(ShiftServiceTest, MarksListStopsAtFiveThousandRows) {
  startService({}, "pyxa_aux");
  // Three demo marks plus 6000 bulk rows; the reply must stop at 5000.
  ASSERT_EQ(sql("SELECT count(*) FROM shift_marks", "pyxa_aux"), "6003");
  std::string token = signIn(kWorker, kWorkerPassword);
  HttpResult r = call("GET", "/api/marks", "", token);
  ASSERT_EQ(r.status, 200);
  json::array m = parse(r.body).as_array();
  ASSERT_EQ(m.size(), 5000u);
  EXPECT_EQ(m[0].at("mark"), "Б-7");
  EXPECT_EQ(m[1].at("mark"), "К-1");
  EXPECT_EQ(m[2].at("project"), "Х-0001");
  // Index 2 holds Х-0001, so index i from 2 on holds Х-(i−1): index 4999 is Х-4998.
  EXPECT_EQ(m[4999].at("project"), "Х-4998");
}

// --- actions and the queue ---

TEST_F(ShiftServiceTest, ActionsWriteOneQueueRowEach) {
  startService();
  std::string token = signIn(kWorker, kWorkerPassword);
  sql("TRUNCATE shift_queue");
  // Sent in upper case to show how replies echo it.
  const std::string uid = "6F1C1F56-7A0E-4C39-9B2F-0D6A5E1C0B01";

  // The same identifier twice: one row; the first reply lower case, the repeat as sent.
  std::string accept = R"({"objectRef":"  B-7 ","qty":2.5,"stage":"assembly","version":null,"eventUid":")" + uid +
                       R"(","localTime":"2026-05-04T06:30:00.000Z","extra":1})";
  HttpResult first = call("POST", "/api/accept", accept, token);
  ASSERT_EQ(first.status, 200) << first.body;
  // The first reply gives the identifier in lower case.
  EXPECT_EQ(first.body, R"({"success":true,"eventUid":"6f1c1f56-7a0e-4c39-9b2f-0d6a5e1c0b01"})");
  // The repeat is answered with the identifier as sent, and no second row is written.
  EXPECT_EQ(call("POST", "/api/accept", accept, token).body,
            R"({"success":true,"eventUid":")" + uid + R"("})");
  EXPECT_EQ(sql("SELECT count(*) FROM shift_queue"), "1");
  // The row has the trimmed reference; the payload keeps `qty`, `stage` and the null `version`,
  // but not the reference, identifier, time or `extra`. `local_time` comes from the body, and the
  // row is still unprocessed.
  EXPECT_EQ(sql("SELECT event_type || '|' || user_id || '|' || object_ref || '|' || payload::text || '|' || "
                "(local_time = '2026-05-04T06:30:00Z') || '|' || (processed_at IS NULL) FROM shift_queue"),
            R"(accept|1|B-7|{"qty": 2.5, "stage": "assembly", "version": null}|true|true)");

  // Without an identifier each call makes a new row; the reply carries it.
  std::set<std::string> uids;
  for (int i = 0; i < 2; ++i) {
    // A numeric `objectRef` is stored as the text '42'; with no `localTime` the row's time is the
    // server's now, within 60 s.
    HttpResult r = call("POST", "/api/operation", R"({"objectRef":42,"code":"WELD","completed":0})", token);
    ASSERT_EQ(r.status, 200);
    uids.insert(std::string(parse(r.body).at("eventUid").as_string()));
  }
  EXPECT_EQ(uids.size(), 2u);
  EXPECT_EQ(sql("SELECT count(*) FROM shift_queue WHERE object_ref = '42' AND payload = "
                "'{\"code\": \"WELD\", \"completed\": true}' AND abs(extract(epoch FROM now() - local_time)) < 60"),
            "2");
  EXPECT_EQ(call("POST", "/api/operation", R"({"objectRef":"x","completed":false,"version":3})", token).status, 200);
  EXPECT_EQ(sql("SELECT payload::text FROM shift_queue WHERE object_ref = 'x'"), R"({"version": 3, "completed": false})");
  // A number `localTime` is read as epoch milliseconds; this one is the same instant as the string
  // used for accept above.
  EXPECT_EQ(call("POST", "/api/defect", R"({"objectRef":"y","note":"скол","localTime":1777876200000})", token).status,
            200);
  EXPECT_EQ(sql("SELECT payload::text || '|' || (local_time = '2026-05-04T06:30:00Z') FROM shift_queue "
                "WHERE object_ref = 'y'"),
            R"({"note": "скол"}|true)");

  // Refused events: 500, a log line, and no row.
  sql("TRUNCATE shift_queue");
  const char* kBadTime = "время события (localTime) не читается как дата и время";
  struct Case {
    const char* label;
    const char* path;
    const char* body;
    const char* log;
  } refused[] = {
      {"no objectRef", "/api/accept", R"({"qty":1})", "не указан объект (марка/деталь)"},
      {"blank objectRef", "/api/defect", R"({"objectRef":"   "})", "не указан объект (марка/деталь)"},
      {"objectRef false", "/api/defect", R"({"objectRef":false})", "не указан объект (марка/деталь)"},
      {"body is an array", "/api/defect", R"([1])", "не указан объект (марка/деталь)"},
      {"eventUid not a UUID", "/api/accept", R"({"objectRef":"B-7","eventUid":"not-a-uuid"})",
       "invalid input syntax for type uuid"},
      {"unreadable localTime", "/api/accept", R"({"objectRef":"B-7","localTime":"someday"})", kBadTime},
      {"localTime infinity", "/api/defect", R"({"objectRef":"B-7","localTime":"infinity"})", kBadTime},
      {"localTime -infinity", "/api/defect", R"({"objectRef":"B-7","localTime":"-infinity"})", kBadTime},
      {"localTime epoch", "/api/operation", R"({"objectRef":"B-7","localTime":"epoch"})", kBadTime},
      {"localTime in the server's zone", "/api/accept", R"({"objectRef":"B-7","localTime":"May 4 2026"})",
       kBadTime},
      {"localTime a date alone", "/api/accept", R"({"objectRef":"B-7","localTime":"2026-05-04"})", kBadTime},
      {"objectRef of non-breaking spaces", "/api/defect", R"({"objectRef":"\u00a0\u00a0"})",
       "не указан объект (марка/деталь)"},
      {"objectRef of Unicode blanks", "/api/defect", R"({"objectRef":"\u2003\u3000\u2028\ufeff"})",
       "не указан объект (марка/деталь)"},
  };
  // Each refusal must add exactly one "method error" line with the case's reason, answer 500 and
  // write nothing.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    std::size_t before = occurrences(processes_.back()->err(), "Pyxa Shift: ошибка метода — ");
    HttpResult r = call("POST", c.path, c.body, token);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"Внутренняя ошибка"})");
    std::string err = processes_.back()->err();
    EXPECT_EQ(occurrences(err, "Pyxa Shift: ошибка метода — "), before + 1);
    EXPECT_NE(err.find(c.log), std::string::npos) << err;
  }
  // The bad `eventUid` value itself never reaches the log, only the database's reason.
  EXPECT_EQ(processes_.back()->err().find("not-a-uuid"), std::string::npos);  // input values stay out of the log
  EXPECT_EQ(sql("SELECT count(*) FROM shift_queue"), "0");
}

// Unicode white space around an object reference is trimmed like ASCII blanks;
// a NUL inside any text is bad input: 400, no row, nothing counted.
TEST_F(ShiftServiceTest, UnicodeBlanksTrimmedAndNulRefused) {
  startService();
  std::string token = signIn(kWorker, kWorkerPassword);
  sql("TRUNCATE shift_queue");
  sql("TRUNCATE audit_log");
  // Non-breaking, em and ideographic spaces around "B-8" are trimmed like ASCII blanks.
  ASSERT_EQ(call("POST", "/api/defect", R"({"objectRef":"\u00a0\u2003B-8\u3000 \u00a0"})", token).status, 200);
  EXPECT_EQ(sql("SELECT object_ref FROM shift_queue"), "B-8");
  sql("TRUNCATE shift_queue");

  struct Case {
    const char* label;
    const char* path;
    const char* body;
  } cases[] = {
      {"objectRef starting with NUL", "/api/accept", R"({"objectRef":"\u0000K-1","stage":"assembly"})"},
      {"objectRef with NUL inside", "/api/defect", R"({"objectRef":"K-1\u0000 extra"})"},
      {"eventUid with NUL", "/api/defect", R"({"objectRef":"K-1","eventUid":"6f1c1f56-7a0e-4c39-9b2f-0d6a5e1c0b01\u0000"})"},
      {"login with NUL", "/api/login", R"({"login":"worker@pyxa.local\u0000x","password":"shift-demo-1"})"},
  };
  // A NUL anywhere in text, including the sign-in login, gives 400 before any row or audit entry
  // is written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpResult r = call("POST", c.path, c.body, token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"Некорректный запрос"})");
  }
  EXPECT_EQ(sql("SELECT count(*) FROM shift_queue"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log"), "0");
  // The address was not counted: the right password still signs in.
  signIn(kWorker, kWorkerPassword);
}

TEST_F(ShiftServiceTest, ConcurrentDuplicatesGiveOneRow) {
  // The whole database object is repeated, because overrides replace the key and `poolMax` alone
  // would drop the rest.
  startService({{"database", json::object{{"host", "127.0.0.1"}, {"port", cluster_->port()}, {"name", "pyxa_test"},
                                          {"user", "pyxa_app"}, {"password", "pyxa_app_pw"}, {"poolMax", 8}}}});
  std::string token = signIn(kWorker, kWorkerPassword);
  sql("TRUNCATE shift_queue");
  const std::string body = R"({"objectRef":"B-7","eventUid":"0a3c7d7e-5f1e-4a7b-8d7e-6c1b2a3f4e5d"})";
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // 16 threads send the same `eventUid` at once on separate connections.
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      HttpResult r = httpRequest(port_, true, "POST", "/api/defect", body,
                                 {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
      if (r.status == 200 && parse(r.body).at("eventUid") == "0a3c7d7e-5f1e-4a7b-8d7e-6c1b2a3f4e5d") ++ok;
    });
  for (auto& t : threads) t.join();
  // Every duplicate gets 200 with the same identifier, but the queue holds one row.
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(sql("SELECT count(*) FROM shift_queue"), "1");
}

// --- connections ---

// A TCP connection to 127.0.0.1:`port` made with the system's calls; -1 on failure.
int rawConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is closed when connecting fails, so no descriptor is left open on the -1 path.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The resident memory of process `pid` in KiB, from /proc.
long residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Connections that never send a byte hold no TLS state or buffers, and the
// service closes them once the handshake's 15 s have passed.
TEST_F(ShiftServiceTest, SilentConnectionsCostLittleAndAreClosed) {
  // Needs 1000 test-side descriptors and 1000 on the service side, plus spare for files and pooled
  // connections.
  constexpr int kSilent = 1000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Raises only the soft limit, and only when the hard limit allows 2200; otherwise the limit
  // stays as it was.
  if (files.rlim_cur < 2 * kSilent + 200 && files.rlim_max >= 2 * kSilent + 200) {
    files.rlim_cur = 2 * kSilent + 200;
    ::setrlimit(RLIMIT_NOFILE, &files);  // the service inherits it
  }
  ShiftProcess& service = startService();
  // The baseline is taken after one full request has been served.
  EXPECT_EQ(call("GET", "/").status, 200);
  const long idle = residentKib(service.pid());
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) {
    int fd = rawConnect(port_);
    ASSERT_GE(fd, 0) << "connection " << i;
    silent.push_back(fd);
  }
  const auto opened = std::chrono::steady_clock::now();
  // Every one is taken in: a request after them is answered.
  EXPECT_EQ(call("GET", "/").status, 200);
  const long held = residentKib(service.pid());
  // Under 12 MiB for 1000 connections, about 12 KiB each at most.
  EXPECT_LT(held - idle, 12 * 1024) << "idle " << idle << " KiB, with the silent connections " << held << " KiB";

  // Each is closed by the service (end of stream) after the limit, not before.
  std::size_t closed = 0;
  std::vector<pollfd> waiting;
  for (int fd : silent) waiting.push_back({fd, POLLIN, 0});
  // Polls until every socket is closed or 60 s have passed since the last one opened.
  while (closed < silent.size() && std::chrono::steady_clock::now() - opened < std::chrono::seconds(60)) {
    ::poll(waiting.data(), waiting.size(), 500);
    for (auto& p : waiting) {
      // Readable, hung up or in error all mean the service ended it; the fd is then closed and set
      // to -1, which `poll` ignores.
      if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        char byte;
        // No data arrives: the read gives end of stream (0) or an error.
        EXPECT_LE(::recv(p.fd, &byte, 1, 0), 0);
        ::close(p.fd);
        p.fd = -1;
        ++closed;
      }
    }
  }
  const auto took = std::chrono::steady_clock::now() - opened;
  EXPECT_EQ(closed, silent.size());
  // At least 14 s, because the start time is taken after all connects and the earliest sockets are
  // a little older than that.
  EXPECT_GE(took, std::chrono::seconds(14));
  EXPECT_LT(took, std::chrono::seconds(60));
  for (auto& p : waiting)
    if (p.fd >= 0) ::close(p.fd);
  // With every socket closed, resident memory is back within 8 MiB of the baseline.
  EXPECT_LT(residentKib(service.pid()) - idle, 8 * 1024);
  EXPECT_EQ(call("GET", "/").status, 200);
  // A silent peer is no fault worth a line.
  EXPECT_EQ(service.err().find("TLS не установлен"), std::string::npos) << service.err();
}

// A failed TLS handshake leaves one line per peer address and minute; a peer
// that closes before or right after its handshake leaves none.
TEST_F(ShiftServiceTest, FailedHandshakesAreLoggedOncePerPeerAndMinute) {
  ShiftProcess& service = startService();
  const std::string line = "Pyxa Shift: TLS не установлен с 127.0.0.1 — ";
  // A peer that connects and closes without a byte must leave no log line.
  int quiet = rawConnect(port_);
  ASSERT_GE(quiet, 0);
  ::close(quiet);
  {
    // Completes the handshake and is destroyed at the end of this block, sending nothing.
    ShiftConnection handshakeOnly(port_);  // the handshake, then the socket goes
  }
  // A full request first, so the earlier closes are seen before the line count.
  EXPECT_EQ(call("GET", "/").status, 200);
  EXPECT_EQ(occurrences(service.err(), line), 0u) << service.err();

  // Three plain-HTTP requests to the TLS port all fail their handshake from one address within a
  // minute.
  for (int i = 0; i < 3; ++i) {
    HttpResult plain = httpRequest(port_, false, "GET", "/");
    EXPECT_EQ(plain.status, 0);
  }
  EXPECT_EQ(call("GET", "/").status, 200);
  // The three failures leave a single line.
  EXPECT_EQ(occurrences(service.err(), line), 1u) << service.err();
  // One line each: nothing of the message spills onto a line of its own.
  std::istringstream lines(service.err());
  // Every stderr line starts with the prefix, so no message text spills onto its own line.
  for (std::string l; std::getline(lines, l);) EXPECT_EQ(l.rfind("Pyxa Shift: ", 0), 0u) << l;
}

// A header beyond 16 KiB is answered 431; a path that is not UTF-8 comes back
// in the 404 as text, each byte as its Latin-1 character.
TEST_F(ShiftServiceTest, HugeHeaderAndRawBytesInThePath) {
  startService();
  // A 20 KiB header is past the 16 KiB limit.
  HttpResult big = call("GET", "/api/tasks", "", "", {{"X-Filler", std::string(20 * 1024, 'a')}});
  EXPECT_EQ(big.status, 431) << big.error;
  EXPECT_EQ(big.body, R"({"error":"Слишком большие заголовки запроса"})");
  // The 431 reply also closes the connection.
  EXPECT_EQ(big.header("connection"), "close");
  HttpResult raw = call("GET", "/caf\xE9/\xFF\xFE");
  EXPECT_EQ(raw.status, 404);
  // Bytes E9, FF and FE come back as é, ÿ and þ.
  EXPECT_EQ(raw.body, "Не найдено: GET /café/ÿþ");
  EXPECT_EQ(call("GET", "/").status, 200);
}

// --- the body reader at the door ---

TEST_F(ShiftServiceTest, BodyReaderErrorsAtTheDoor) {
  startService();
  std::string token = signIn(kWorker, kWorkerPassword);
  sql("TRUNCATE shift_queue");
  // About 300 KiB of JSON: read off the wire but refused as too large.
  std::string big = R"({"objectRef":"B-7","note":")" + std::string(300 * 1024, 'x') + R"("})";
  // About 5 MiB: past what is read off the wire, so the connection is closed too.
  std::string huge = R"({"objectRef":"B-7","note":")" + std::string(5 * 1024 * 1024, 'x') + R"("})";
  struct Case {
    const char* label;
    Headers headers;
    std::string body;
    int status;
    const char* log;  // expected after "необработанная ошибка — ", or "" for no line
    bool closes;      // the reply ends the connection
  } cases[] = {
      {"malformed JSON", {}, "{oops", 400, "", false},
      {"300 kB body", {}, big, 500, "request entity too large", false},
      {"body beyond the 4 MiB read off the wire", {}, huge, 500, "request entity too large", true},
      {"latin1 charset", {{"Content-Type", "application/json; charset=latin1"}}, R"({"objectRef":"B-7"})", 500,
       "unsupported charset", false},
      {"unknown encoding", {{"Content-Encoding", "compress"}}, R"({"objectRef":"B-7"})", 500,
       "unsupported content encoding", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Headers headers = c.headers;
    bool typed = false;
    // A Content-Type is added only if the case did not set one.
    for (auto& h : headers) typed = typed || h.first == "Content-Type";
    if (!typed) headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Authorization", "Bearer " + token);
    // Counted before each request, so each case must add exactly one line, or none for malformed
    // JSON.
    std::size_t before = occurrences(processes_.back()->err(), "Pyxa Shift: необработанная ошибка — ");
    HttpResult r = httpRequest(port_, true, "POST", "/api/defect", c.body, headers);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.header("connection") == "close", c.closes);
    std::string err = processes_.back()->err();
    if (*c.log) {
      EXPECT_EQ(r.body, R"({"error":"Внутренняя ошибка"})");
      EXPECT_EQ(occurrences(err, "Pyxa Shift: необработанная ошибка — "), before + 1);
      EXPECT_NE(err.find(std::string("Pyxa Shift: необработанная ошибка — ") + c.log), std::string::npos) << err;
    } else {
      EXPECT_EQ(r.body, R"({"error":"Некорректный запрос"})");
      EXPECT_EQ(occurrences(err, "Pyxa Shift: необработанная ошибка — "), before);
    }
  }
  // No case wrote a queue row.
  EXPECT_EQ(sql("SELECT count(*) FROM shift_queue"), "0");

  // A body of another type is read by no route and refused by none, whatever
  // its size; the connection serves the next request after it.
  std::size_t linesBefore = occurrences(processes_.back()->err(), "Pyxa Shift: необработанная ошибка — ");
  ShiftConnection connection(port_);
  // 5 MiB of text/plain to a route that reads no body: still 200, and the same connection serves
  // the next request.
  HttpResult unread = connection.request("POST", "/api/logout", std::string(5 * 1024 * 1024, 'x'),
                                        {{"Content-Type", "text/plain"}});
  EXPECT_EQ(unread.status, 200) << unread.error;
  EXPECT_EQ(unread.body, R"({"success":true})");
  EXPECT_EQ(connection.request("GET", "/api/tasks", "", {{"Authorization", "Bearer " + token}}).status, 200);
  EXPECT_EQ(occurrences(processes_.back()->err(), "Pyxa Shift: необработанная ошибка — "), linesBefore);

  // A gzip body is read after decompression.
  std::string plain = R"({"objectRef":"gz","note":"сжато"})";
  // windowBits 31 gives the gzip form that `Content-Encoding: gzip` announces.
  std::string packed = deflateText(plain, 31);
  HttpResult gz = httpRequest(port_, true, "POST", "/api/defect", packed,
                              {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"},
                               {"Authorization", "Bearer " + token}});
  EXPECT_EQ(gz.status, 200) << gz.body;
  EXPECT_EQ(sql("SELECT payload->>'note' FROM shift_queue WHERE object_ref = 'gz'"), "сжато");
  EXPECT_EQ(call("GET", "/api/tasks", "", token).status, 200);  // still serving
}

// --- static files from public/ beside the program ---

TEST_F(ShiftServiceTest, StaticFilesStayInsidePublic) {
  // A copy of the program with a public/ folder of the test's own.
  fs::path bin = scratch_ / "install" / "bin";
  fs::create_directories(bin);
  // A copy beside a test-made public/ folder, so the service serves only files written here.
  fs::copy_file(binDir() / "pyxa-shift", bin / "pyxa-shift");
  writeFile(bin / "public" / "index.html", "<title>Pyxa Shift — аварийный режим</title>");
  writeFile(bin / "public" / "docs" / "index.html", "docs");
  writeFile(bin / "public" / ".env", "SECRET=1");
  // Outside public/; no request below may return its text.
  writeFile(scratch_ / "install" / "secret.txt", "top secret");
  startService({}, "pyxa_test", {}, bin / "pyxa-shift");

  HttpResult page = call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<title>Pyxa Shift — аварийный режим</title>");
  EXPECT_EQ(page.header("cache-control"), "public, max-age=0");
  EXPECT_FALSE(page.header("etag").empty());
  EXPECT_FALSE(page.header("last-modified").empty());
  // The ETag from the first reply turns the next request for the same file into 304.
  EXPECT_EQ(call("GET", "/index.html", "", "", {{"If-None-Match", page.header("etag")}}).status, 304);
  HttpResult head = call("HEAD", "/index.html");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the same length as GET's body.
  EXPECT_EQ(head.header("content-length"), std::to_string(page.body.size()));
  HttpResult folder = call("GET", "/docs?id=7");
  // A folder without its slash is redirected, keeping the query string.
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.header("location"), "/docs/?id=7");
  EXPECT_EQ(call("GET", "/docs/").body, "docs");
  // Static files answer GET and HEAD; a POST to one is not a route.
  EXPECT_EQ(call("POST", "/index.html").status, 404);

  // Plain, percent-encoded, double-encoded, backslash and NUL attempts to leave public/ or reach a
  // dotfile.
  const char* hostile[] = {"/../secret.txt",           "/%2e%2e/secret.txt",       "/%2E%2E%2Fsecret.txt",
                           "/docs/..%2F..%2Fsecret.txt", "/..%5Csecret.txt",         "/.env",
                           "/%2eenv",                  "/docs/../../secret.txt",   "/index.html%00",
                           "//../secret.txt",          "/%252e%252e/secret.txt"};
  for (const char* target : hostile) {
    SCOPED_TRACE(target);
    HttpResult r = call("GET", target);
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body.find("top secret"), std::string::npos);
    EXPECT_EQ(r.body.find("SECRET=1"), std::string::npos);
  }
  EXPECT_EQ(call("GET", "/").status, 200);  // still serving
}

// --- the database going away ---

TEST_F(ShiftServiceTest, DatabaseStoppedDuringRequestGives500AndServiceRecovers) {
  ShiftProcess& p = startService({}, "pyxa_aux");
  std::string token = signIn(kWorker, kWorkerPassword);
  ASSERT_EQ(call("GET", "/api/marks", "", token).status, 200);  // leaves an idle pooled connection

  HttpResult during;
  // Reads the slowed view, about a second long, on another thread.
  std::thread slow([&] { during = call("GET", "/api/tasks", "", token); });  // takes a second
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Stops the cluster about 400 ms into that read.
  cluster_->stop();
  slow.join();
  EXPECT_EQ(during.status, 500);
  EXPECT_EQ(during.body, R"({"error":"Внутренняя ошибка"})");
  // With the database still down, a fresh request also fails with 500.
  HttpResult down = call("GET", "/api/marks", "", token);
  EXPECT_EQ(down.status, 500);
  EXPECT_NE(p.err().find("Pyxa Shift: ошибка метода — "), std::string::npos);

  // Restarted so the pool can reconnect, and so later tests in the suite have a database.
  cluster_->start();
  HttpResult back = call("GET", "/api/marks", "", token);
  EXPECT_EQ(back.status, 200) << back.body;
  // After recovery the full capped list of 5000 marks is back.
  EXPECT_EQ(parse(back.body).as_array().size(), 5000u);
}

TEST_F(ShiftServiceTest, StopLetsRunningRequestsFinish) {
  ShiftProcess& p = startService({}, "pyxa_aux");
  std::string token = signIn(kWorker, kWorkerPassword);
  HttpResult during;
  // The slowed view holds this request open about a second.
  std::thread slow([&] { during = call("GET", "/api/tasks", "", token); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto started = std::chrono::steady_clock::now();
  // SIGTERM is sent directly rather than through `stop()`, so the request can be joined first.
  kill(p.pid(), SIGTERM);
  slow.join();
  // The request that was running when the signal came still completes with 200.
  EXPECT_EQ(during.status, 200) << during.error;
  EXPECT_EQ(p.waitExit(), 0);
  // Shutdown, with that request still running, takes under 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // After exit nothing listens on the port, so no 200 comes back.
  EXPECT_NE(httpRequest(port_, true, "GET", "/").status, 200);  // the listener is closed
}

}  // namespace
