/*
 * Turns the door's TLS settings into a server context and keeps it current. readLocalTlsOptions
 * reads the named files from disk. take builds the context from them and checks the certificate's
 * expiry, and only then replaces the held context, so a failure leaves the old one serving. load
 * runs take once. watch then starts one coroutine per watched file, which reloads when that file's
 * stamp changes, plus one that runs the daily expiry check. Each loop carries the generation of
 * the watch that started it and ends once stop or a later watch makes that generation stale.
 */
#include "pyxa-node/door/certificate.hpp"

#include "common/detail/openssl_handles.hpp"
#include "common/time.hpp"
#include "platform/platform.hpp"
#include "pyxa-node/logger.hpp"
#include "pyxa-node/runtime_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/pem.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace pyxa::node {

using tls::detail::BioPtr;
using tls::detail::X509Ptr;

namespace {

// Tries PEM first, then DER over the same bytes, and throws when neither parses.
X509Ptr readAnyCertificate(std::string_view bytes) {
  {
    // The inner block frees the memory BIO before the DER attempt starts.
    BioPtr bio = tls::detail::memoryBio(bytes);
    if (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) return X509Ptr(cert);
  }
  // A failed PEM read leaves entries on OpenSSL's error queue; clearing them lets the reason in
  // the thrown message come from the DER attempt instead.
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // d2i_X509 advances p past the bytes it consumed; only the returned certificate is used.
  if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))) return X509Ptr(cert);
  throw std::runtime_error("сертификат не читается: " + tls::detail::opensslReason("неизвестный формат"));
}

std::string readBinaryFile(const fs::path& file) {
  std::string data;
  if (const std::error_code ec = platform::readFile(file, data))
    throw std::runtime_error("не удалось прочитать файл " + platform::pathToUtf8(file) + ": " + platform::errorText(ec));
  return data;
}

// The door's words for a fault of the material.
std::string faultText(const tls::MaterialError& e) {
  using tls::MaterialFault;
  // pfxLocked and pfxUnsupported share one message; a fault value outside the listed cases falls
  // through to the bare reason below.
  switch (e.fault()) {
    case MaterialFault::pfxUnreadable: return "файл PFX не читается: " + e.reason();
    case MaterialFault::pfxLocked:
    case MaterialFault::pfxUnsupported: return "файл PFX не открывается: " + e.reason();
    case MaterialFault::pfxIncomplete: return "в файле PFX нет ключа или сертификата";
    case MaterialFault::keyUnreadable: return "закрытый ключ не читается: " + e.reason();
    case MaterialFault::certUnreadable: return "сертификат не читается: " + e.reason();
    case MaterialFault::caUnreadable: return "сертификаты CA не читаются: " + e.reason();
    case MaterialFault::keyMismatch: return "ключ не подходит к сертификату: " + e.reason();
    case MaterialFault::refused: return "сертификат не принят: " + e.reason();
    case MaterialFault::chainRefused: return "цепочка сертификатов не принята: " + e.reason();
  }
  return e.reason();
}

// Turns a material fault into the door's text as std::runtime_error, the same type as the other
// load failures (unreadable file, expired certificate).
std::shared_ptr<asio::ssl::context> makeContext(const tls::ServerMaterial& material) {
  try {
    return tls::makeServerContext(material);
  } catch (const tls::MaterialError& e) {
    throw std::runtime_error(faultText(e));
  }
}

// A missing file is a stamp of its own: its return is a change too.
platform::FileStamp stampOf(const fs::path& file) { return platform::regularFileStamp(file).value_or(platform::FileStamp{}); }

// Reloads when the file's modification time or size changes; each file on
// its own. A loop ends with its watch: on stop, and when a later start
// replaces it (its timer may have fired already when it is cancelled).
asio::awaitable<void> pollFile(std::shared_ptr<CertificateWatch> watch, std::uint64_t generation, fs::path file,
                               std::shared_ptr<asio::steady_timer> timer) {
  // The stamp at the loop's first run is the baseline, so only changes after that trigger a
  // reload.
  platform::FileStamp previous = stampOf(file);
  while (watch->watching(generation)) {
    timer->expires_after(watch->options().filePoll);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // ec is set when cancelTimers cancels the wait; the generation check covers a timer that had
    // already fired before the cancel.
    if (ec || !watch->watching(generation)) co_return;
    const platform::FileStamp current = stampOf(file);
    if (current != previous) {
      // The new stamp is kept even when reload fails, so a file that fails is not retried until it
      // changes again.
      previous = current;
      watch->reload();
    }
  }
}

asio::awaitable<void> dailyLoop(std::shared_ptr<CertificateWatch> watch, std::uint64_t generation,
                                std::shared_ptr<asio::steady_timer> timer) {
  while (watch->watching(generation)) {
    timer->expires_after(watch->options().dailyCheck);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || !watch->watching(generation)) co_return;
    // dailyCheck only logs, so a failed check never ends this loop.
    watch->dailyCheck();
  }
}

}  // namespace

CertificateExpiry readCertificateExpiry(std::string_view bytes) {
  X509Ptr cert = readAnyCertificate(bytes);
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
  std::tm tm{};
  // ASN1_TIME_to_tm returns 1 on success; a missing notAfter is refused before the call.
  if (!notAfter || ASN1_TIME_to_tm(notAfter, &tm) != 1)
    throw std::runtime_error("срок действия сертификата не читается");
  CertificateExpiry out;
  // tm_year counts from 1900 and tm_mon from 0, hence +1900 and +1; utcToEpoch's seconds times
  // 1000 give milliseconds.
  out.notAfterMs =
      timeutil::utcToEpoch(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec) * 1000;
  BioPtr bio(BIO_new(BIO_s_mem()));
  // OpenSSL's own print of the same time, kept as text for the log and error messages.
  ASN1_TIME_print(bio.get(), notAfter);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  out.text.assign(data, static_cast<std::size_t>(len));
  return out;
}

std::int64_t remainingDays(std::int64_t notAfterMs, std::int64_t nowMs) {
  // Divides in double and floors, so a partial day rounds toward the past: 36 hours left gives 1,
  // 12 hours past gives -1 rather than 0.
  return static_cast<std::int64_t>(std::floor(static_cast<double>(notAfterMs - nowMs) / 86400000.0));
}

// A PFX path wins. Key material then comes only from the PFX, and certPath only supplies the
// certificate whose expiry is checked; without certPath there is no expiry check at all.
DoorTlsMaterial readLocalTlsOptions(const EntryDoorOptions& o) {
  DoorTlsMaterial m;
  if (!o.pfxPath.empty()) {
    m.server.pfx = readBinaryFile(o.pfxPath);
    if (!o.pfxPassphrase.empty()) m.server.passphrase = o.pfxPassphrase;
    if (!o.caPath.empty()) m.server.caPem = readBinaryFile(o.caPath);
    if (!o.certPath.empty()) m.checkCert = readBinaryFile(o.certPath);
    // Every file the material came from is watched, so a change to any of them triggers a reload.
    m.watched.push_back(o.pfxPath);
    if (!o.certPath.empty()) m.watched.push_back(o.certPath);
    if (!o.caPath.empty()) m.watched.push_back(o.caPath);
    return m;
  }
  if (o.keyPath.empty() || o.certPath.empty())
    throw std::runtime_error(
        "HTTPS для рабочих мест включён по умолчанию: задайте localTls.pfxPath либо "
        "localTls.keyPath/localTls.certPath, либо явно localAllowInsecureHttp=true");
  m.server.keyPem = readBinaryFile(o.keyPath);
  m.server.certPem = readBinaryFile(o.certPath);
  if (!o.caPath.empty()) m.server.caPem = readBinaryFile(o.caPath);
  // With separate key and certificate files, the served certificate is the one checked.
  m.checkCert = m.server.certPem;
  m.watched = {o.keyPath, o.certPath};
  if (!o.caPath.empty()) m.watched.push_back(o.caPath);
  return m;
}

// Timers of the current watch; each loop also holds its own shared_ptr to its timer.
struct CertificateWatch::Timers {
  std::vector<std::shared_ptr<asio::steady_timer>> all;
};

CertificateWatch::CertificateWatch(asio::io_context& io, EntryDoorOptions options, std::shared_ptr<Logger> log,
                                   std::shared_ptr<RuntimeState> state)
    : io_(io),
      options_(std::move(options)),
      log_(std::move(log)),
      state_(std::move(state)),
      timers_(std::make_unique<Timers>()) {}

CertificateWatch::~CertificateWatch() = default;

// Throws once days is negative. It warns when the days left are at most warnBeforeDays: with the
// default 30, 30 days left logs the warning and 31 does not.
void CertificateWatch::checkCertificate(std::string_view bytes) {
  const CertificateExpiry expiry = readCertificateExpiry(bytes);
  const std::int64_t days = remainingDays(expiry.notAfterMs, timeutil::nowMs());
  if (days < 0) throw std::runtime_error("Сертификат Pyxa Node для рабочих мест просрочен: " + expiry.text);
  if (static_cast<double>(days) <= options_.warnBeforeDays)
    log_->error("ВНИМАНИЕ: сертификат Pyxa Node истекает через " + std::to_string(days) + " дн. (" + expiry.text +
                ")");
  // Reached only for a certificate that is still valid; the state records its expiry as ISO UTC
  // and that the door serves HTTPS.
  if (state_) {
    state_->localTlsExpiresAt = timeutil::isoUtc(expiry.notAfterMs);
    state_->localInsecureHttp = false;
  }
}

// Every step that can throw runs before the two assignments, so a failure leaves the context and
// the watched files as they were.
void CertificateWatch::take() {
  const DoorTlsMaterial material = readLocalTlsOptions(options_);
  auto context = makeContext(material.server);
  if (material.checkCert) checkCertificate(*material.checkCert);
  context_ = std::move(context);
  // Only the next watch() reads watched_; loops already running keep the file they were given.
  watched_ = material.watched;
}

void CertificateWatch::load() {
  // Clears an earlier stop, since watching() is false while stopped_ is set.
  stopped_ = false;
  take();
}

void CertificateWatch::watch() {
  cancelTimers();  // a watch already running ends here
  // Bumping the generation makes every loop of the earlier watch end at its next check, even one
  // whose timer had already fired.
  ++generation_;
  auto spawn = [&](auto loop) { asio::co_spawn(io_, std::move(loop), logEscaped(log_, std::string(DOOR_FAULT))); };
  for (const auto& file : watched_) {
    timers_->all.push_back(std::make_shared<asio::steady_timer>(io_));
    // shared_from_this needs the watch to be owned by a shared_ptr, as EntryDoor's Impl does; each
    // loop keeps the watch alive until it ends.
    spawn(pollFile(shared_from_this(), generation_, file, timers_->all.back()));
  }
  timers_->all.push_back(std::make_shared<asio::steady_timer>(io_));
  // One daily loop per watch, so timerCount is the number of watched files plus one.
  spawn(dailyLoop(shared_from_this(), generation_, timers_->all.back()));
}

void CertificateWatch::stop() {
  // With stopped_ set, watching() is false for every generation, so each loop ends at its next
  // check.
  stopped_ = true;
  cancelTimers();
}

void CertificateWatch::cancelTimers() {
  for (auto& t : timers_->all) t->cancel();
  timers_->all.clear();  // each loop keeps its own until it ends
}

std::size_t CertificateWatch::timerCount() const { return timers_->all.size(); }

// take either replaces the context or throws. Any std::exception becomes a logged false, and the
// old context keeps serving.
bool CertificateWatch::reload() {
  try {
    take();
    log_->log("Pyxa Node: продлённый HTTPS-сертификат рабочих мест перечитан без перезапуска");
    return true;
  } catch (const std::exception& e) {
    log_->error(std::string("Pyxa Node: не удалось перечитать HTTPS-сертификат — ") + e.what());
    return false;
  }
}

// Reads the files again and checks the certificate in them without building a context or touching
// the served one; an expired or unreadable certificate is logged, not thrown.
void CertificateWatch::dailyCheck() {
  try {
    const DoorTlsMaterial material = readLocalTlsOptions(options_);
    if (material.checkCert) checkCertificate(*material.checkCert);
  } catch (const std::exception& e) {
    log_->error(std::string("Pyxa Node: проверка HTTPS-сертификата — ") + e.what());
  }
}

}  // namespace pyxa::node
