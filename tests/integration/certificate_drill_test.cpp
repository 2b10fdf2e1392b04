// The entry door's certificate replaced by an expired one while the built
// agent runs: the reload refuses it, says so, and the door keeps serving the
// certificate it has. The files are polled once a minute, so this takes one.
#include "pyxa-node/door/certificate.hpp"
#include "tests/integration/support/data_link.hpp"

#include <iostream>

namespace {

using namespace std::chrono_literals;
using pyxa::test::CertAndKey;
using pyxa::test::DataLink;
using pyxa::test::HttpReply;
using pyxa::test::writeFile;

TEST_F(DataLink, ExpiredCertificateAtReloadIsRefusedAndTheServedOneStays) {
  startCentral();
  startNode(nodeConfig());
  ASSERT_TRUE(dataConnected()) << everything();
  const std::string served = pyxa::test::servedCertificateExpiry(doorPort_);
  ASSERT_FALSE(served.empty());
  const auto replacedAt = std::chrono::steady_clock::now();

  // A pair that expired an hour ago takes the place of both files; the files
  // are polled once a minute from the agent's start.
  const CertAndKey expired = pyxa::test::makeCertificate(-30 * 86400, -3600);
  writeFile(dir_ / "node/certs/key.pem", expired.keyPem);
  writeFile(dir_ / "node/certs/cert.pem", expired.certPem);
  const std::string refused =
      "Pyxa Node: не удалось перечитать HTTPS-сертификат — Сертификат Pyxa Node для рабочих мест просрочен: " +
      pyxa::node::readCertificateExpiry(expired.certPem).text;
  ASSERT_TRUE(node_->waitForErr(refused, 90s)) << everything();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - replacedAt;
  std::cout << "[ figures  ] refusal logged " << took.count() << " s after the files were replaced\n";

  // New connections still get the certificate the door started with, and
  // requests are forwarded as before.
  EXPECT_EQ(pyxa::test::servedCertificateExpiry(doorPort_), served);
  const HttpReply after = request("GET", "/fast?tag=still");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "tag:still");
  EXPECT_EQ(node_->out().find("перечитан без перезапуска"), std::string::npos);
  EXPECT_NE(pyxa::test::readFile(dir_ / "node/logs/node.log").find("[ERROR] " + refused), std::string::npos);
  EXPECT_TRUE(node_->running());
}

}  // namespace
