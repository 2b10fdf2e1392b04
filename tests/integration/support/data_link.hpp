// The data link end to end: a small HTTP origin, the built pyxa-central
// answering http_request frames from it, and the built pyxa-node whose HTTPS
// entry door the test calls as a workstation would.
#pragma once

#include "common/random.hpp"
#include "tests/integration/support/program.hpp"
#include "tests/pyxa-node/support/door_support.hpp"
#include "tests/support/test_env.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

namespace pyxa::test {

using namespace std::chrono_literals;

// Fixture shared by the end-to-end tests: its constructor starts the origin, then each test calls
// startCentral, then startNode, and waits on dataConnected before sending requests through the
// door. dir_ and the three ports are fixed for the fixture's lifetime, so a restarted central or
// node keeps the same addresses.
class DataLink : public ::testing::Test {
 protected:
  // The same secret goes to central's --secret-file and, through nodeConfig, to the node's
  // nodeSecret. The certificate is valid from one day back (-86400 s) to 90 days ahead, so clock
  // skew on the test machine cannot make it not yet valid.
  DataLink() : secret_(pyxa::random::randomToken(32)) {
    writeFile(dir_ / "central.secret", secret_ + "\n");
    const CertAndKey pair = makeCertificate(-86400, 90 * 86400);
    writeFile(dir_ / "node/certs/key.pem", pair.keyPem);
    writeFile(dir_ / "node/certs/cert.pem", pair.certPem);
    origin_ = std::make_unique<Program>(
        std::vector<std::string>{"/usr/bin/python3", (sourceDir() / "tests/integration/peers/data_origin.py").string(),
                                 "0"},
        dir_.path(), "origin");
    // The origin is started with port "0" and prints the port it bound, so the test never has to
    // pick one for it.
    if (!origin_->waitForOut("port ", 10s)) throw std::runtime_error("origin did not start: " + origin_->err());
    // Reads the number right after the first five characters, so it relies on the origin's output
    // beginning with "port ", e.g. "port 41234" gives 41234.
    originPort_ = std::atoi(origin_->out().c_str() + 5);
  }

  void startCentral() {
    // The old central goes first, so its control and data ports are free before the new one binds
    // them.
    central_.reset();
    // Each run gets its own output name (central1, central2, …), so a restart does not truncate
    // the earlier run's logs.
    central_ = std::make_unique<Program>(
        std::vector<std::string>{(binDir() / "pyxa-central").string(), "--control-port", std::to_string(controlPort_),
                                 "--data-port", std::to_string(dataPort_), "--secret-file",
                                 (dir_ / "central.secret").string()},
        dir_.path(), "central" + std::to_string(++centralRuns_),
        std::vector<std::pair<std::string, std::string>>{
            {"PYXA_CENTRAL_ORIGIN", "http://127.0.0.1:" + std::to_string(originPort_)}});
    ASSERT_TRUE(central_->waitForOut("data listening on", 10s)) << central_->out() << central_->err();
  }

  boost::json::object nodeConfig() const {
    return {{"controlHost", "127.0.0.1"},
            {"controlPort", controlPort_},
            {"dataHost", "127.0.0.1"},
            {"dataPort", dataPort_},
            {"nodeSecret", secret_},
            {"localHttpPort", doorPort_},
            {"localTls", {{"keyPath", "certs/key.pem"}, {"certPath", "certs/cert.pem"}}},
            {"logFile", "logs/node.log"}};
  }

  void startNode(const boost::json::object& config) {
    // The config file is rewritten on every start; nothing here waits for the node, so callers
    // wait with dataConnected.
    writeFile(dir_ / "node/pyxa-node.config.json", boost::json::serialize(config));
    node_ = std::make_unique<Program>(
        std::vector<std::string>{(binDir() / "pyxa-node").string(), (dir_ / "node/pyxa-node.config.json").string()},
        dir_.path(), "node");
  }

  // Waits until the data channel has said hello `times` times in all.
  bool dataConnected(int times = 1, std::chrono::milliseconds timeout = 20s) {
    // Counts occurrences over all of standard output, so times = 2 means the channel came back
    // once after its first hello.
    return node_->waitForOut("Pyxa Node (данные): подключён к Pyxa Server", timeout, times);
  }

  HttpReply request(const std::string& method, const std::string& target, const std::string& body = {}) {
    HttpRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    // Always HTTPS to the node's door, as a workstation would call it.
    return httpRequest(doorPort_, true, r);
  }
  std::future<HttpReply> requestLater(const std::string& method, const std::string& target) {
    // launch::async runs the request on its own thread at once, so it is already in flight when
    // the caller goes on; it captures this, so the fixture must outlive the future.
    return std::async(std::launch::async, [this, method, target] { return request(method, target); });
  }

  std::string everything() const {
    // A program not yet started contributes nothing, so this is usable in failure messages at any
    // point.
    return (central_ ? central_->out() + central_->err() : std::string()) +
           (node_ ? node_->out() + node_->err() : std::string());
  }

  TempDir dir_;
  std::string secret_;
  // Ports are chosen once, when the fixture is built.
  int controlPort_ = freePort();
  int dataPort_ = freePort();
  int doorPort_ = freePort();
  int originPort_ = 0;
  int centralRuns_ = 0;
  std::unique_ptr<Program> origin_;
  std::unique_ptr<Program> central_;
  std::unique_ptr<Program> node_;
};

}  // namespace pyxa::test
