// The local certificate stage against the PowerShell stand-in, which makes
// a real certificate with openssl from what the script's environment says;
// secureFile against the icacls.exe stand-in.
#include "installer/provision/certificate.hpp"

#include "tests/installer/fixtures.hpp"

#include <gtest/gtest.h>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <set>

namespace pyxa::installer {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::WindowsTools;

class Certificate : public ::testing::Test {
 protected:
  Certificate() : tools_(dir_.path()) {
    for (const auto& [name, value] : tools_.happyEnvironment()) env_.set(name, value);
    env_.set("PYXA_PS_CERT_FAIL", std::nullopt);
    fs::create_directories(certs());
  }
  fs::path certs() const { return dir_ / "certs"; }

  pyxa::test::TempDir dir_;
  WindowsTools tools_;
  ScopedEnv env_;
};

TEST(RandomToken, UrlSafeBase64OfFreshBytes) {
  std::set<std::string> seen;
  for (const std::size_t n : {0u, 1u, 2u, 3u, 24u, 30u, 32u}) {
    SCOPED_TRACE(n);
    const std::string token = randomToken(n);
    EXPECT_EQ(token.size(), (n * 4 + 2) / 3);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    if (n >= 24) {
      EXPECT_TRUE(seen.insert(token).second);
    }
  }
  EXPECT_EQ(randomToken(24).size(), 32u);
  EXPECT_NE(randomToken(24), randomToken(24));
}

TEST_F(Certificate, MakesBothFilesWithThePassPhraseOnlyInTheEnvironment) {
  CertificateResult first, second;
  ASSERT_EQ(createTrustedLocalCertificate(certs().string(), first), std::nullopt);
  EXPECT_EQ(first.pfxPath, (certs() / "pyxa-local.pfx").string());
  EXPECT_EQ(first.cerPath, (certs() / "Pyxa_Local_Certificate.cer").string());
  EXPECT_EQ(first.passphrase.size(), 32u);

  // The PFX opens with the pass phrase (and with no other), holds the key
  // and a certificate for CN=Pyxa Local, 127.0.0.1 and localhost, valid five
  // years; the CER is the same certificate in DER.
  const std::string pfx = pyxa::test::readFile(first.pfxPath);
  const auto* p = reinterpret_cast<const unsigned char*>(pfx.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pfx.size()));
  ASSERT_NE(p12, nullptr);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  EXPECT_EQ(PKCS12_parse(p12, "wrong", &key, &cert, nullptr), 0);
  ASSERT_EQ(PKCS12_parse(p12, first.passphrase.c_str(), &key, &cert, nullptr), 1);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  EXPECT_STREQ(subject, "/CN=Pyxa Local");
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  EXPECT_NEAR(days, 5 * 365 + 1, 1);
  const std::string der = pyxa::test::readFile(first.cerPath);
  unsigned char* mine = nullptr;
  const int length = i2d_X509(cert, &mine);
  EXPECT_EQ(der, std::string(reinterpret_cast<char*>(mine), static_cast<std::size_t>(length)));
  OPENSSL_free(mine);
  X509_free(cert);
  EVP_PKEY_free(key);
  PKCS12_free(p12);

  // A second run: a new pass phrase, one more certificate in each store.
  ASSERT_EQ(createTrustedLocalCertificate(certs().string(), second), std::nullopt);
  EXPECT_NE(second.passphrase, first.passphrase);
  EXPECT_NE(pyxa::test::readFile(second.pfxPath), pfx);
  for (const char* store : {"store-My", "store-Root"}) {
    const std::string text = pyxa::test::readFile(tools_.log() / store);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << store;
  }

  // PowerShell got the script as one argument and the three values in its
  // environment; the pass phrase stood on no command line.
  const auto calls = tools_.calls("powershell.exe");
  const auto envs = tools_.environments("powershell.exe");
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(envs.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const CertificateResult& r = i == 0 ? first : second;
    EXPECT_EQ(calls[i], (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                                                  certificateScript(), "watch=absent"}));
    EXPECT_EQ(envs[i], (std::map<std::string, std::string>{
                           {"PYXA_CERT_PFX", r.pfxPath}, {"PYXA_CERT_CER", r.cerPath}, {"PYXA_CERT_PASS", r.passphrase}}));
    for (const auto& arg : calls[i]) EXPECT_EQ(arg.find(r.passphrase), std::string::npos);
  }
  // Only the PFX file is restricted, once per run.
  const std::vector<std::string> secured = {first.pfxPath,     "/inheritance:r",    "/grant:r",
                                            "*S-1-5-18:(F)", "*S-1-5-32-544:(F)", "watch=absent"};
  EXPECT_EQ(tools_.calls("icacls.exe"), (std::vector<std::vector<std::string>>{secured, secured}));
}

TEST_F(Certificate, FailuresCarryWhatPowerShellPrinted) {
  struct Case {
    const char* label;
    std::optional<std::string> fail;  // the script's message
    std::optional<std::string> path;  // PATH; nullopt: the stand-ins'
    const char* error;
  };
  const Case cases[] = {
      {"cmdlet refuses", "  New-SelfSignedCertificate : Access denied.  ", std::nullopt,
       "локальный HTTPS: New-SelfSignedCertificate : Access denied."},
      {"prints nothing", " ", std::nullopt, "локальный HTTPS: "},
      {"no PowerShell", std::nullopt, "/usr/bin:/bin", "локальный HTTPS: exec powershell.exe: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env_.set("PATH", c.path.value_or(tools_.path()));
    env_.set("PYXA_PS_CERT_FAIL", c.fail);
    CertificateResult result;
    EXPECT_EQ(createTrustedLocalCertificate(certs().string(), result), c.error);
    EXPECT_TRUE(result.pfxPath.empty());
  }
  EXPECT_TRUE(tools_.calls("icacls.exe").empty());  // nothing to restrict
}

// A restriction that fails is an error: the file would stay open.
TEST_F(Certificate, SecureFileReportsFailure) {
  struct Case {
    const char* exit;
    std::optional<std::string> path;  // PATH; nullopt: the stand-ins'
    Error error;
  };
  const std::string file = "/data/with blank/pyxa-node.config.json";
  const Case cases[] = {
      {"0", std::nullopt, std::nullopt},
      {"5", std::nullopt,
       "icacls: " + file + ": Access is denied.\r\nSuccessfully processed 0 files; Failed processing 1 files"},
      {"0", "/usr/bin:/bin", "icacls: exec icacls.exe: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exit) + " " + c.path.value_or("stand-ins"));
    env_.set("PATH", c.path.value_or(tools_.path()));
    env_.set("PYXA_ICACLS_EXIT", c.exit);
    EXPECT_EQ(secureFile(file), c.error);
  }
  const std::vector<std::string> expected = {file, "/inheritance:r", "/grant:r", "*S-1-5-18:(F)", "*S-1-5-32-544:(F)",
                                             "watch=absent"};
  EXPECT_EQ(tools_.calls("icacls.exe"), (std::vector<std::vector<std::string>>{expected, expected}));

  // The PFX's restriction is part of the certificate stage.
  env_.set("PATH", tools_.path());
  env_.set("PYXA_ICACLS_EXIT", "5");
  CertificateResult result;
  const std::string pfx = (certs() / kPfxFileName).string();
  EXPECT_EQ(createTrustedLocalCertificate(certs().string(), result),
            "локальный HTTPS: icacls: " + pfx +
                ": Access is denied.\r\nSuccessfully processed 0 files; Failed processing 1 files");
  EXPECT_TRUE(result.pfxPath.empty());
}

}  // namespace
}  // namespace pyxa::installer
