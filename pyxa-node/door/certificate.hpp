// The entry door's certificate: the TLS material read from the files that the
// settings name, the expiry check, and the watch that takes a renewed
// certificate without a restart and checks the served one every day.
#pragma once

#include "common/tls_server_context.hpp"
#include "pyxa-node/door/entry_door.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pyxa::node {

// The served certificate's expiry.
struct CertificateExpiry {
  std::int64_t notAfterMs = 0;  // ms since epoch
  std::string text;             // as OpenSSL prints it: "Mar  5 12:00:00 2027 GMT"
};
// Reads a PEM or DER certificate; throws std::runtime_error when it does not parse.
CertificateExpiry readCertificateExpiry(std::string_view bytes);
// Whole days (rounded down, negative once past) from `nowMs` to `notAfterMs`.
std::int64_t remainingDays(std::int64_t notAfterMs, std::int64_t nowMs);

// The TLS material as read from disk.
struct DoorTlsMaterial {
  tls::ServerMaterial server;
  std::optional<std::string> checkCert;  // the certificate whose expiry is read
  std::vector<std::filesystem::path> watched;
};
// Throws std::runtime_error when the settings name no material or a file
// cannot be read.
DoorTlsMaterial readLocalTlsOptions(const EntryDoorOptions& options);

// Holds the door's TLS context; lives as long as its polls (shared_ptr).
class CertificateWatch : public std::enable_shared_from_this<CertificateWatch> {
 public:
  CertificateWatch(boost::asio::io_context& io, EntryDoorOptions options, std::shared_ptr<Logger> log,
                   std::shared_ptr<RuntimeState> state);
  ~CertificateWatch();
  CertificateWatch(const CertificateWatch&) = delete;
  CertificateWatch& operator=(const CertificateWatch&) = delete;

  // Reads the material, runs the certificate check and takes the context.
  // Throws std::runtime_error with the message for the start failure line.
  void load();
  // Polls the loaded material's files and starts the daily check, in place
  // of any watch started before.
  void watch();
  // Cancels the polls and the daily check.
  void stop();
  bool stopped() const { return stopped_; }
  // True while the watch started as `generation` is the current one.
  bool watching(std::uint64_t generation) const { return !stopped_ && generation == generation_; }
  // The timers of the current watch (for tests).
  std::size_t timerCount() const;

  // Reads the material again and takes its context when it passes the check;
  // logs the outcome. False when the old context stays.
  bool reload();
  // Reads the material and runs the certificate check; only logs a failure.
  void dailyCheck();

  // The context for new connections (null before load).
  const std::shared_ptr<boost::asio::ssl::context>& context() const { return context_; }
  const EntryDoorOptions& options() const { return options_; }

 private:
  struct Timers;
  void checkCertificate(std::string_view bytes);
  // Reads, builds and checks the material; the context changes only when all pass.
  void take();
  void cancelTimers();

  boost::asio::io_context& io_;
  EntryDoorOptions options_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<RuntimeState> state_;
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::vector<std::filesystem::path> watched_;
  std::unique_ptr<Timers> timers_;  // file polls and the daily check
  bool stopped_ = false;
  std::uint64_t generation_ = 0;  // of the current watch: a loop of an earlier one ends
};

}  // namespace pyxa::node
