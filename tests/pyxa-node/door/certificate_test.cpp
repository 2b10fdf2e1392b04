#include "pyxa-node/door/certificate.hpp"

#include "common/time.hpp"
#include "pyxa-node/logger.hpp"
#include "tests/pyxa-node/support/door_support.hpp"
#include "tests/support/test_env.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace pyxa::node {
namespace {

using test::CertAndKey;
using test::makeCertificate;

constexpr std::int64_t DAY = 86400;

TEST(CertificateExpiry, ReadsPemAndRejectsGarbage) {
  const CertAndKey pair = makeCertificate(-DAY, 10 * DAY);
  const CertificateExpiry expiry = readCertificateExpiry(pair.certPem);
  EXPECT_NEAR(static_cast<double>(expiry.notAfterMs), static_cast<double>(timeutil::nowMs() + 10 * DAY * 1000),
              120000.0);
  EXPECT_TRUE(expiry.text.ends_with(" GMT")) << expiry.text;
  EXPECT_EQ(remainingDays(expiry.notAfterMs, timeutil::nowMs()), 9);  // a little under 10 whole days
  EXPECT_EQ(remainingDays(1000, 1000 + 3600 * 1000), -1);
  EXPECT_THROW(readCertificateExpiry("not a certificate"), std::runtime_error);
}

// Each start of the watch takes the place of the one before, stopped or not:
// a renewed certificate is read once, and the timers do not pile up.
TEST(CertificateWatch, EachStartReplacesTheWatchBefore) {
  using namespace std::chrono_literals;
  test::TempDir dir;
  const CertAndKey first = makeCertificate(-DAY, 90 * DAY);
  test::writeFile(dir / "key.pem", first.keyPem);
  test::writeFile(dir / "cert.pem", first.certPem);
  boost::asio::io_context io;
  test::LogCapture capture;
  auto log = std::make_shared<Logger>(dir / "pyxa-node.log", LOG_DEFAULT_MAX_BYTES, &capture.out, &capture.err);
  EntryDoorOptions options;
  options.keyPath = dir / "key.pem";
  options.certPath = dir / "cert.pem";
  options.filePoll = 20ms;
  auto watch = std::make_shared<CertificateWatch>(io, options, log, nullptr);
  watch->load();
  watch->watch();
  watch->watch();
  watch->stop();
  watch->load();
  for (int i = 0; i < 3; ++i) watch->watch();
  EXPECT_EQ(watch->timerCount(), 3u);  // the two files and the daily check
  io.run_for(100ms);

  // The certificate file rewritten a little longer: a change of size as well as of time.
  test::writeFile(dir / "cert.pem", first.certPem + "\n");
  io.run_for(400ms);
  const std::string text = capture.all();
  const std::string line = "продлённый HTTPS-сертификат рабочих мест перечитан без перезапуска";
  std::size_t lines = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << text;
  watch->stop();
  EXPECT_EQ(watch->timerCount(), 0u);
  io.run();  // every loop ends
}

}  // namespace
}  // namespace pyxa::node
