// Runs the real pyxa-shift program and talks to it over HTTP(S) with a
// Beast client, for the end-to-end tests and the benchmarks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pyxa::test {

struct HttpResult {
  int status = 0;  // 0 when the exchange failed
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One request on a fresh connection (TLS without verification when `tls`).
HttpResult httpRequest(int port, bool tls, const std::string& method, const std::string& target,
                       const std::string& body = {},
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

// A persistent TLS connection for many requests in a row.
class ShiftConnection {
 public:
  explicit ShiftConnection(int port);
  ~ShiftConnection();
  HttpResult request(const std::string& method, const std::string& target, const std::string& body = {},
                     const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  struct Impl;
  Impl* impl_;
};

// The program started with one settings file; its two streams go to files.
class ShiftProcess {
 public:
  // `program` defaults to bin/pyxa-shift; `env` is added to the environment.
  ShiftProcess(const std::filesystem::path& configFile, std::vector<std::pair<std::string, std::string>> env = {},
               std::filesystem::path program = {});
  ~ShiftProcess();
  ShiftProcess(const ShiftProcess&) = delete;
  ShiftProcess& operator=(const ShiftProcess&) = delete;

  // Waits until the listening line appears (true) or the process ends (false).
  bool waitListening(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the process to end by itself; returns its exit code or -1.
  int waitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // SIGTERM, then waits; returns the exit code.
  int stop();
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

// A PEM key and self-signed certificate for 127.0.0.1, and a PFX of both
// with `pfxPassphrase`, written into `dir` by the openssl command.
void makeTestCertificates(const std::filesystem::path& dir, const std::string& pfxPassphrase);

// `text` compressed by zlib's deflate: windowBits 15 gives the zlib form
// ("deflate"), 31 the gzip form.
std::string deflateText(const std::string& text, int windowBits);

// Count of times `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle);

}  // namespace pyxa::test
