/*
 * Provides helpers for tests that talk to the node agent over the network. It builds self-signed
 * certificates and PKCS#12 bundles with OpenSSL, and runs an io_context on its own thread. It has
 * one-shot HTTP and raw-byte clients that each run a private loop under a timeout, and a probe for
 * the expiry of a served certificate. It also has a test WebSocket server that records every JSON
 * object a client sends and can refuse handshakes with 403. That server lets the test send frames
 * or drop the current connection. The server's state lives in a shared Impl, so coroutines still
 * running after the FakeDataServer is destroyed see a cleared owner.
 */
#include "tests/pyxa-node/support/door_support.hpp"

#include "common/ascii.hpp"
#include "pyxa-node/net/ws_handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <stdexcept>

namespace pyxa::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace json = boost::json;
using asio::ip::tcp;

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

// BIO_get_mem_data points into the BIO's own buffer, so the text is copied before the caller frees
// the BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}


}  // namespace

CertAndKey makeCertificate(std::int64_t notBeforeSec, std::int64_t notAfterSec) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* cert = X509_new();
  // The serial comes from std::rand masked to 31 bits, so it stays non-negative in a long.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::rand() & 0x7fffffff));
  // The version value 2 means X.509 v3, the version that carries extensions such as the subject
  // alternative name.
  X509_set_version(cert, 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(notBeforeSec));
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(notAfterSec));
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  // The issuer equals the subject, and the certificate is signed with its own key below.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // If the extension cannot be built, the certificate goes out without alternative names.
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");
  CertAndKey out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  out.certPem = bioText(bio);
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = bioText(bio);
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Parses the PEM pair back and packs it into a PKCS#12 bundle under the friendly name "pyxa", then
// returns the DER bytes. The zero arguments select OpenSSL's default algorithms, iteration counts
// and key type.
std::string makePfx(const CertAndKey& pair, const std::string& passphrase) {
  BIO* bio = BIO_new_mem_buf(pair.certPem.data(), static_cast<int>(pair.certPem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(pair.keyPem.data(), static_cast<int>(pair.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  check(cert && key, "pfx parts");
  PKCS12* p12 = PKCS12_create(passphrase.c_str(), "pyxa", key, cert, nullptr, 0, 0, 0, 0, 0);
  check(p12 != nullptr, "pkcs12");
  bio = BIO_new(BIO_s_mem());
  i2d_PKCS12_bio(bio, p12);
  std::string out = bioText(bio);
  BIO_free(bio);
  PKCS12_free(p12);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// ---- event loop thread --------------------------------------------------------

IoThread::IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

// join returns at once when the thread was already joined, so an explicit join before destruction
// is allowed.
IoThread::~IoThread() { join(); }

void IoThread::join() {
  if (!thread_.joinable()) return;
  // Dropping the work guard and stopping the loop lets run return even while handlers are still
  // pending.
  work_.reset();
  io_.stop();
  thread_.join();
}

// ---- HTTP client -----------------------------------------------------------------

std::string HttpReply::header(const std::string& name) const {
  // httpRequest stores header names lower-cased, so lookups must use lower case. The first match
  // wins. An absent header gives an empty string, and hasHeader tells that apart from an empty
  // value.
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

bool HttpReply::hasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (h.first == name) return true;
  return false;
}

namespace {

using SecureStream = beast::ssl_stream<beast::tcp_stream>;

// Connects (and shakes hands for TLS) on `io`, runs `body` on the stream, and
// runs the loop for at most `timeout`; the streams' own expiry cuts stalls.
template <class Body>
void withStream(int port, bool tls, std::chrono::milliseconds timeout, std::string& error, Body body) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // Certificates are not verified, so the self-signed test certificates are accepted.
  ctx.set_verify_mode(asio::ssl::verify_none);
  // Both streams are built, but only the one matching tls is used. lowest is the TCP layer under
  // either, so its expiry covers the connect, the TLS handshake and the body's reads and writes.
  auto secure = std::make_unique<SecureStream>(io, ctx);
  auto plain = std::make_unique<beast::tcp_stream>(io);
  beast::tcp_stream& lowest = tls ? beast::get_lowest_layer(*secure) : *plain;
  lowest.expires_after(timeout);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec] = co_await lowest.async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
            asio::as_tuple(asio::use_awaitable));
        // ec carries the connect error or, for TLS, the handshake error. Either one ends the
        // exchange with its message in error.
        if (!ec && tls)
          std::tie(ec) = co_await secure->async_handshake(asio::ssl::stream_base::client,
                                                          asio::as_tuple(asio::use_awaitable));
        if (ec) {
          error = ec.message();
          co_return;
        }
        if (tls) {
          co_await body(*secure);
        } else {
          co_await body(*plain);
        }
      },
      asio::detached);
  // The extra second gives the stream's own expiry a chance to fire and report before the loop is
  // cut off.
  io.run_for(timeout + std::chrono::seconds(1));
}

}  // namespace

HttpReply httpRequest(int port, bool tls, const HttpRequest& request) {
  HttpReply reply;
  withStream(port, tls, request.timeout, reply.error, [&](auto& stream) -> asio::awaitable<void> {
    http::request<http::string_body> req;
    req.method_string(request.method);
    req.target(request.target);
    req.version(11);
    for (const auto& [k, v] : request.headers) req.insert(k, v);
    // HTTP/1.1 requires Host, so a default is set when the caller gave none.
    if (req.find(http::field::host) == req.end()) req.set(http::field::host, "127.0.0.1");
    // POST and PUT always get a body and Content-Length, so an empty POST still sends
    // Content-Length: 0.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
      req.body() = request.body;
      req.prepare_payload();
    }
    // A server that answers early and closes may make the write fail; the answer still counts.
    co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A HEAD answer carries length headers but no body, so the parser must not wait for one.
    if (request.method == "HEAD") parser.skip(true);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // Once the header is in, a later read error keeps the status, the headers and the partial
    // body, and also sets the message in error.
    if (ec && !parser.is_header_done()) {
      reply.error = ec.message();
      co_return;
    }
    auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    for (const auto& f : res)
      reply.headers.emplace_back(lowerAscii(std::string(f.name_string())), std::string(f.value()));
    reply.body = res.body();
    if (ec) reply.error = ec.message();
  });
  return reply;
}

// Sends the bytes as they are and collects everything the peer sends. It reads until a read ends
// with an error, which includes end of stream and expiry.
std::string rawExchange(int port, bool tls, const std::string& bytes, std::chrono::milliseconds timeout) {
  std::string out, error;
  withStream(port, tls, timeout, error, [&](auto& stream) -> asio::awaitable<void> {
    co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // Data is appended before ec is checked, because a read can return bytes together with an
      // error.
      out.append(buf.data(), n);
      if (ec) break;
    }
  });
  return out;
}

// Connects with blocking calls and no timeout, so a failure throws. Returns the notAfter time of
// the certificate the server presents, as ASN1_TIME_print text, or an empty string when none is
// presented.
std::string servedCertificateExpiry(int port) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  stream.handshake(asio::ssl::stream_base::client);
  X509* cert = SSL_get1_peer_certificate(stream.native_handle());
  if (!cert) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  ASN1_TIME_print(bio, X509_get0_notAfter(cert));
  std::string out = bioText(bio);
  BIO_free(bio);
  X509_free(cert);
  boost::system::error_code ec;
  stream.next_layer().close(ec);
  return out;
}

// ---- stand-in data server ----------------------------------------------------------

struct FakeDataServer::Impl : std::enable_shared_from_this<FakeDataServer::Impl> {
  // ~FakeDataServer clears this, and code that reaches the owner checks it first.
  FakeDataServer* owner;
  tcp::acceptor acceptor;
  // Only the latest accepted connection is kept; send, dropConnection and bufferedAmount act on
  // it.
  std::shared_ptr<pyxa::node::WebSocketConnection> conn;
  bool closed = false;

  // Port 0 lets the system choose a free port, which port() reads back.
  Impl(FakeDataServer* o, asio::io_context& io)
      : owner(o), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // The shared_ptr argument keeps Impl alive while the loop waits. Closing the acceptor makes the
  // pending accept fail, and the loop then returns.
  asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self) {
    while (!closed) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec || closed) co_return;
      asio::co_spawn(acceptor.get_executor(), serve(self, std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Impl> self, tcp::socket socket) {
    auto stream = pyxa::node::makeTcpStream(std::move(socket));
    // In refusing mode, one read takes in as much of the request as has arrived before the 403
    // answer is sent.
    if (owner && owner->refuseHandshakes) {
      std::array<char, 4096> buf;
      co_await stream->readSome(asio::buffer(buf));
      co_await stream->writeAll("HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n");
      stream->close();
      if (owner) ++owner->refused;
      co_return;
    }
    auto result = co_await pyxa::node::acceptServerHandshake(*stream);
    // owner is checked again after the handshake's suspension, because the FakeDataServer may have
    // been destroyed in the meantime.
    if (result.error || closed || !owner) co_return;
    auto c = pyxa::node::WebSocketConnection::make(std::move(stream), pyxa::node::WebSocketConnection::Role::server);
    std::weak_ptr<Impl> weak = self;
    pyxa::node::WebSocketConnection::Handlers handlers;
    // The handlers hold only a weak pointer, so the connection does not keep Impl alive. Messages
    // that are not JSON objects are dropped.
    handlers.onMessage = [weak](std::string data, bool) {
      auto s = weak.lock();
      if (!s || !s->owner) return;
      boost::system::error_code ec;
      json::value v = json::parse(data, ec);
      if (!ec && v.is_object()) s->owner->frames.push_back(v.get_object());
    };
    // The raw pointer identifies this connection, so the close of an older connection does not
    // clear a newer one already stored in conn.
    handlers.onClose = [weak, raw = c.get()](int, std::string) {
      auto s = weak.lock();
      if (s && s->conn.get() == raw) s->conn.reset();
    };
    c->setHandlers(std::move(handlers));
    c->start();
    conn = c;
    ++owner->connections;
  }
};

FakeDataServer::FakeDataServer(asio::io_context& io) : impl_(std::make_shared<Impl>(this, io)) {
  asio::co_spawn(io, impl_->acceptLoop(impl_), asio::detached);
}

// Clearing owner first keeps handlers still running on the loop away from this object. Closing the
// acceptor ends acceptLoop, and abort drops the current client.
FakeDataServer::~FakeDataServer() {
  impl_->closed = true;
  impl_->owner = nullptr;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  if (impl_->conn) impl_->conn->abort();
}

int FakeDataServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void FakeDataServer::send(const json::object& frame) { sendText(json::serialize(frame)); }

void FakeDataServer::sendText(std::string_view text) {
  // Without a connection, the frame is silently dropped.
  if (impl_->conn) impl_->conn->send(text);
}

void FakeDataServer::dropConnection() {
  if (auto c = impl_->conn) c->abort();
}

bool FakeDataServer::connected() const { return impl_->conn != nullptr; }

std::size_t FakeDataServer::bufferedAmount() const { return impl_->conn ? impl_->conn->bufferedAmount() : 0; }

// Returns copies of the recorded frames whose type field is a string equal to type.
std::vector<json::object> FakeDataServer::framesOf(std::string_view type) const {
  std::vector<json::object> out;
  for (const auto& f : frames)
    if (const auto* t = f.if_contains("type"); t && t->is_string() && t->get_string() == type) out.push_back(f);
  return out;
}

// Polls every 10 ms and checks once more after the deadline, so a condition that turns true at the
// last moment still counts.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace pyxa::test
