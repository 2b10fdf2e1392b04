/*
 * Decides whether the certificate named in a node settings file can be kept rather than made anew.
 * keptCertificate reads the settings, finds localTls.pfxPath and pfxPassphrase, reads the PFX and
 * asks daysLeft how long it stays valid. A missing or malformed piece, an unreadable file or a
 * certificate inside the warning window gives nullopt.
 */
#include "installer/provision/kept_certificate.hpp"

#include "platform/platform.hpp"

#include <boost/json/parse.hpp>
#include <openssl/asn1.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

namespace pyxa::installer {

namespace {

// Settings files are a few KiB; anything far larger is not one.
constexpr std::uintmax_t kMaxSettingsBytes = 1 << 20;
// The PFX gets the same 1 MiB ceiling.
constexpr std::uintmax_t kMaxPfxBytes = 1 << 20;

// The size is checked before reading, so a missing or oversized file is refused without being
// loaded; a read error also gives nullopt.
std::optional<std::string> readSmallFile(const std::string& path, std::uintmax_t limit) {
  std::error_code ec;
  const auto file = platform::pathFromUtf8(path);
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > limit) return std::nullopt;
  std::string text;
  if (platform::readFile(file, text)) return std::nullopt;
  return text;
}

// Days from `now` to the end of the certificate in `pfx`, or nullopt when
// the PFX does not open with `passphrase`.
std::optional<int> daysLeft(const std::string& pfx, const std::string& passphrase,
                            std::chrono::system_clock::time_point now) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(pfx.data());
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &bytes, static_cast<long>(pfx.size())),
                                                       PKCS12_free);
  if (!p12) return std::nullopt;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  const int ok = PKCS12_parse(p12.get(), passphrase.c_str(), &key, &cert, &ca);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keyOwner(key, EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> certOwner(cert, X509_free);
  // The CA chain is not needed and is freed at once. The key and the certificate get owners before
  // ok is checked, so both are freed on every return.
  sk_X509_pop_free(ca, X509_free);
  if (ok != 1 || !key || !cert) return std::nullopt;
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> from(
      ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(now)), ASN1_TIME_free);
  int days = 0, seconds = 0;
  // ASN1_TIME_diff gives whole days plus leftover seconds from now to notAfter. Only days is used,
  // and it is negative once the certificate has expired.
  if (!from || ASN1_TIME_diff(&days, &seconds, from.get(), X509_get0_notAfter(cert)) != 1) return std::nullopt;
  return days;
}

}  // namespace

std::optional<KeptCertificate> keptCertificate(const std::string& nodeSettingsFile,
                                               std::chrono::system_clock::time_point now) {
  const auto text = readSmallFile(nodeSettingsFile, kMaxSettingsBytes);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value settings = boost::json::parse(*text, ec);
  if (ec || !settings.is_object()) return std::nullopt;
  const auto* tls = settings.as_object().if_contains("localTls");
  if (!tls || !tls->is_object()) return std::nullopt;
  const auto* path = tls->as_object().if_contains("pfxPath");
  const auto* pass = tls->as_object().if_contains("pfxPassphrase");
  if (!path || !path->is_string() || !pass || !pass->is_string()) return std::nullopt;
  // If warnBeforeDays is present, it must be a non-negative integer, or the whole file is refused.
  // With the default of 30, a certificate 30 days from its end is not kept, while one 31 days away
  // is.
  std::int64_t warnBeforeDays = 30;
  if (const auto* warn = tls->as_object().if_contains("warnBeforeDays")) {
    if (!warn->is_int64() || warn->as_int64() < 0) return std::nullopt;
    warnBeforeDays = warn->as_int64();
  }
  KeptCertificate kept{std::string(path->as_string()), std::string(pass->as_string())};
  const auto pfx = readSmallFile(kept.pfxPath, kMaxPfxBytes);
  if (!pfx) return std::nullopt;
  const auto days = daysLeft(*pfx, kept.passphrase, now);
  if (!days || *days <= warnBeforeDays) return std::nullopt;
  return kept;
}

}  // namespace pyxa::installer
