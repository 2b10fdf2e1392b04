#include "pyxa-node/door/certificate.hpp"

#include "common/time.hpp"
#include "tests/pyxa-node/support/door_support.hpp"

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

}  // namespace
}  // namespace pyxa::node
