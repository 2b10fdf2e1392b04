// Shared set-up of the shift service benchmarks: a throwaway cluster with the
// stand-in schema, the demo data and 6000 extra marks, a certificate, and the
// real pyxa-shift program from the build's bin/ folder.
#pragma once

#include "tests/pyxa-shift/shift_harness.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/test_env.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pyxa::bench {

// Picks by nearest rank on a sorted copy: the index is p·(n−1) rounded half up, so for 5 samples
// and p = 0.9 it is 0.9·4 + 0.5 = 4.1, giving index 4, the largest. The min clamps p above 1, and
// no samples gives 0.
inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  std::size_t index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

inline double elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

class ShiftBenchEnv {
 public:
  // Does all the set-up and returns only once pyxa-shift is listening. Any failing step throws, so
  // no half-built environment is handed out.
  ShiftBenchEnv() {
    // Set only when absent, so a value already in the environment is kept.
    if (!std::getenv("PYXA_SOURCE_DIR")) setenv("PYXA_SOURCE_DIR", PYXA_SOURCE_ROOT, 1);
    cluster_ = std::make_unique<test::PgCluster>();
    cluster_->createDatabase("pyxa_test", test::fixture("schema.sql"));
    // Loaded one by one in this order, after the schema.
    for (const char* f : {"roles.sql", "shift_demo.sql", "shift_grants.sql", "shift_marks_bulk.sql"})
      cluster_->psqlFile("pyxa_test", test::fixture(f));
    test::makeTestCertificates(dir_.path(), "bench");
    port_ = test::freePort();
    boost::json::object cfg{
        {"database", boost::json::object{{"host", "127.0.0.1"}, {"port", cluster_->port()}, {"name", "pyxa_test"},
                                         {"user", "pyxa_app"}, {"password", "pyxa_app_pw"}}},
        {"port", port_},
        {"tls", boost::json::object{{"keyPath", (dir_.path() / "key.pem").string()},
                                    {"certPath", (dir_.path() / "cert.pem").string()}}}};
    test::writeFile(dir_ / "pyxa-shift.config.json", boost::json::serialize(cfg));
    // Without PYXA_BIN_DIR, the program is taken from bin/ beside the folder that holds this
    // benchmark's own executable.
    auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    auto program = std::getenv("PYXA_BIN_DIR") ? std::filesystem::path(std::getenv("PYXA_BIN_DIR")) / "pyxa-shift"
                                                : self.parent_path() / "bin" / "pyxa-shift";
    service_ = std::make_unique<test::ShiftProcess>(dir_ / "pyxa-shift.config.json",
                                                    std::vector<std::pair<std::string, std::string>>{}, program);
    // The service's stderr goes into the message, so a failed start shows why.
    if (!service_->waitListening()) throw std::runtime_error("pyxa-shift did not start: " + service_->err());
  }

  int port() const { return port_; }
  test::PgCluster& cluster() { return *cluster_; }

  // Signs in with the demo worker's fixed credentials and returns the token. A non-200 reply
  // throws, and a body without "token" throws from at().
  std::string signIn() const {
    auto r = test::httpRequest(port_, true, "POST", "/api/login",
                               R"({"login":"worker@pyxa.local","password":"shift-demo-1"})",
                               {{"Content-Type", "application/json"}});
    if (r.status != 200) throw std::runtime_error("sign-in failed: " + r.body);
    return std::string(boost::json::parse(r.body).at("token").as_string());
  }

 private:
  // Members are destroyed in reverse order: the service stops first, then the cluster, and the
  // temporary folder is removed last.
  test::TempDir dir_;
  std::unique_ptr<test::PgCluster> cluster_;
  int port_ = 0;
  std::unique_ptr<test::ShiftProcess> service_;
};

}  // namespace pyxa::bench
