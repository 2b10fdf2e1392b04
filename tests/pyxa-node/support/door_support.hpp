// Helpers for the entry door and data channel tests: certificates with a
// chosen validity, PFX files, an event loop on its own thread, a plain
// HTTP(S) client, and a stand-in Pyxa Server on the WebSocket subset.
#pragma once

#include "pyxa-node/net/ws_connection.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pyxa::test {

// A self-signed certificate for 127.0.0.1/localhost valid from `notBeforeSec`
// to `notAfterSec` seconds relative to now (negative: in the past).
struct CertAndKey {
  std::string certPem;
  std::string keyPem;
};
CertAndKey makeCertificate(std::int64_t notBeforeSec, std::int64_t notAfterSec);
// The pair as a PKCS#12 file's bytes, protected by `passphrase`.
std::string makePfx(const CertAndKey& pair, const std::string& passphrase);

// An event loop on its own thread; `call` runs a function on it and waits.
class IoThread {
 public:
  IoThread();
  ~IoThread();
  boost::asio::io_context& io() { return io_; }
  template <class F>
  auto call(F&& f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }
  // Stops the loop and joins the thread (also done by the destructor).
  void join();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// One HTTP/1.1 exchange on a fresh connection (TLS without verification when
// `tls`). `status` is 0 when the connection failed or ended without an answer.
struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string error;  // the client's failure, if any
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};
struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{20000};
};
HttpReply httpRequest(int port, bool tls, const HttpRequest& request);
// Sends `bytes` as they are and returns everything the server writes until it
// closes the connection or `timeout` passes.
std::string rawExchange(int port, bool tls, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The notAfter (as OpenSSL prints it) of the certificate that a TLS server on
// `port` presents.
std::string servedCertificateExpiry(int port);

// A log's two streams, read on the loop that writes them.
struct LogCapture {
  std::ostringstream out;
  std::ostringstream err;
  std::string all() const { return out.str() + err.str(); }
};

// A stand-in for Pyxa Server's data side on 127.0.0.1, run on the given loop:
// accepts WebSocket clients on /wss/data, records every frame, and sends what
// the test tells it. All members must be used on the loop's thread.
class FakeDataServer {
 public:
  explicit FakeDataServer(boost::asio::io_context& io);
  ~FakeDataServer();
  int port() const;
  // Answer the next handshakes with 403 instead of 101.
  bool refuseHandshakes = false;
  std::vector<boost::json::object> frames;  // every frame received, in order
  int connections = 0;                        // accepted WebSocket connections
  int refused = 0;                            // handshakes answered 403
  void send(const boost::json::object& frame);
  void sendText(std::string_view text);
  // Drops the current connection without a close frame.
  void dropConnection();
  bool connected() const;
  // Bytes of sent frames that still wait to be handed to the socket.
  std::size_t bufferedAmount() const;
  // The received frames of one type.
  std::vector<boost::json::object> framesOf(std::string_view type) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Polls `done` (on the caller's thread) until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace pyxa::test
