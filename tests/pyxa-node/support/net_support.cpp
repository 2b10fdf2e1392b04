/*
 * Builds the real peers that network tests talk to. A forked child's standard output is read line
 * by line through a pipe, and the Python WebSocket peer and tinyproxy both run as such children.
 * OpenSSL makes a P-256 CA and a server certificate it signs, and these feed a server TLS context
 * that can record SNI. TestServer accepts loopback connections and runs a coroutine for each on
 * the test's io_context; ScriptedServer and makeTlsRelay build on it. runUntil drives that loop
 * from the test thread.
 */
#include "tests/pyxa-node/support/net_support.hpp"

#include "common/random.hpp"
#include "tests/support/test_env.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace pyxa::test {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;
using boost::system::error_code;

// ---- child processes -----------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& stderrFile) {
  // The child writes its standard output into the write end; the parent keeps the read end for
  // readLine.
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  // The c_str pointers stay valid because argv outlives fork and exec; execv needs the array ended
  // by a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The path string is made before fork, so the child only duplicates, opens and execs.
  const std::string errPath = stderrFile.empty() ? "/dev/null" : stderrFile.string();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(pipeFds[1], 1);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err >= 0) dup2(err, 2);
    close(pipeFds[0]);
    close(pipeFds[1]);
    // execv does not search PATH, so argv[0] must be a full path; on failure _exit(127) leaves
    // without running the copied process's destructors or atexit handlers.
    execv(args[0], args.data());
    _exit(127);
  }
  // With the parent's write end closed, read returns 0 once the child exits, and readLine turns
  // that into nullopt.
  close(pipeFds[1]);
  out_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
  kill();
  if (out_ >= 0) close(out_);
}

void ChildProcess::kill() {
  // pid_ becomes -1 after reaping, so later kill() calls and the destructor do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Up to 100 checks 20 ms apart give SIGTERM about 2 s before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Lines already buffered are returned before any poll, so several lines from one read come out
    // one per call.
    std::size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The deadline is checked after the buffer, so a complete line is still returned when the time
    // has run out.
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A poll timeout or interruption loops back, which recomputes the time left and ends there.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    // Read returns 0 at end of output; a partial line still in buffered_ is never returned.
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

// ---- Python WebSocket peer -----------------------------------------------

PythonWsPeer::PythonWsPeer(const std::vector<std::string>& args) {
  // -u keeps Python's output unbuffered, so each JSON line reaches the pipe as it is printed.
  std::vector<std::string> argv{"/usr/bin/python3", "-u",
                                (sourceDir() / "tests" / "pyxa-node" / "peers" / "ws_peer.py").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<ChildProcess>(argv);
}

std::unique_ptr<PythonWsPeer> PythonWsPeer::server(const std::string& scenario) {
  std::unique_ptr<PythonWsPeer> peer(new PythonWsPeer({"server", scenario}));
  // Lines without "port" are skipped; each read gets a fresh 15 s. A line that is not a JSON
  // object makes parse or as_object throw.
  for (;;) {
    auto line = peer->process_->readLine(15s);
    if (!line) throw std::runtime_error("the Python peer did not start");
    json::object o = json::parse(*line).as_object();
    if (o.contains("port")) {
      peer->port_ = static_cast<int>(o["port"].as_int64());
      return peer;
    }
  }
}

std::unique_ptr<PythonWsPeer> PythonWsPeer::client(const std::string& url, const std::string& scenario) {
  return std::unique_ptr<PythonWsPeer>(new PythonWsPeer({"client", url, scenario}));
}

std::vector<json::object> PythonWsPeer::results(std::chrono::milliseconds timeout) {
  std::vector<json::object> out;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // A passed deadline clamps to 0 ms, so lines already buffered still come out without waiting.
    auto line = process_->readLine(std::max(left, 0ms));
    if (!line) {
      std::string seen;
      for (const auto& o : out) seen += json::serialize(o) + "\n";
      throw std::runtime_error("the Python peer stopped without finishing; it said:\n" + seen);
    }
    json::object o = json::parse(*line).as_object();
    // The "done" line itself is left out of the result.
    if (o.contains("done")) return out;
    out.push_back(std::move(o));
  }
}

const json::value* PythonWsPeer::find(const std::vector<json::object>& results, const std::string& key) {
  for (const auto& o : results)
    if (auto* v = o.if_contains(key)) return v;
  return nullptr;
}

// ---- TLS material --------------------------------------------------------

namespace {

// Binds an OpenSSL free function into a deleter type so unique_ptr releases keys and certificates.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and subject certificates go into the context so that "hash" identifiers and similar
  // values come from the right certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr newCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago to seven days ahead, which absorbs small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // Without an issuer the certificate names itself as issuer and gets the CA constraints below,
  // making it a self-signed root.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* issuerCert = issuer ? issuer : cert.get();
  if (!issuer) {
    addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
  return cert;
}

std::string toPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied before BIO_free.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string toPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The key is written without encryption (no cipher, no passphrase).
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

bool isIp(const std::string& s) {
  error_code ec;
  // Anything make_address accepts, IPv4 or IPv6, counts as an IP.
  asio::ip::make_address(s, ec);
  return !ec;
}

}  // namespace

TestPki makePki(const std::vector<std::string>& names) {
  KeyPtr caKey = newKey();
  // Each CA gets a name of its own: roots sharing a name would be mixed up.
  CertPtr ca = newCert(caKey.get(), "Test CA " + random::randomHex(8), nullptr, caKey.get(), 1);
  // Signing comes after every extension is added, since the signature covers them.
  check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "CA signature");

  KeyPtr key = newKey();
  CertPtr cert = newCert(key.get(), names.empty() ? "server" : names.front(), ca.get(), caKey.get(), 2);
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "" : ",") + std::string(isIp(n) ? "IP:" : "DNS:") + n;
  // With no names the certificate has no subjectAltName, only the CN "server".
  if (!san.empty()) addExtension(cert.get(), ca.get(), NID_subject_alt_name, san);
  addExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "certificate signature");
  return TestPki{toPem(ca.get()), toPem(cert.get()), toPem(key.get())};
}

std::unique_ptr<asio::ssl::context> serverContext(const TestPki& pki, std::vector<std::string>* serverNames) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  // certPem holds only the server certificate, so the CA is not sent in the chain.
  ctx->use_certificate_chain(asio::buffer(pki.certPem));
  ctx->use_private_key(asio::buffer(pki.keyPem), asio::ssl::context::pem);
  if (serverNames) {
    // Called during each handshake, also when the client sent no name.
    SSL_CTX_set_client_hello_cb(
        ctx->native_handle(),
        [](SSL* ssl, int*, void* arg) {
          const unsigned char* data = nullptr;
          std::size_t size = 0;
          std::string name;
          // The extension: list length (2), type (1), name length (2), name.
          if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &size) && size > 5)
            name.assign(reinterpret_cast<const char*>(data) + 5, size - 5);
          // serverNames must outlive the context, since every later handshake appends to it.
          static_cast<std::vector<std::string>*>(arg)->push_back(name);
          return SSL_CLIENT_HELLO_SUCCESS;
        },
        serverNames);
  }
  return ctx;
}

// ---- sockets and servers -------------------------------------------------

SocketPair makeSocketPair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io), b(io);
  // A blocking connect before accept works because the listening socket queues the connection.
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  // Small writes go out at once instead of being held back by Nagle's algorithm.
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  return SocketPair{std::move(a), std::move(b)};
}

TestServer::TestServer(asio::io_context& io, Serve serve)
    : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(
      io,
      [](tcp::acceptor& acceptor, Serve serve, std::shared_ptr<int> accepted) -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          // Closing the acceptor fails the pending accept, ending the loop.
          if (ec) co_return;
          ++*accepted;
          // Each connection gets its own coroutine, so a slow serve does not hold up later
          // accepts.
          asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
        }
      }(acceptor_, std::move(serve), accepted_),
      asio::detached);
}

TestServer::~TestServer() {
  error_code ignored;
  // Connections already being served keep running; only new accepts stop.
  acceptor_.close(ignored);
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple turns a cancelled wait into a value instead of an exception.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::string> readBytes(pyxa::node::ByteStream& stream, std::size_t count) {
  std::string out;
  char buffer[4096];
  while (out.size() < count) {
    // Never asks for more than remains, so bytes past count stay in the stream; an error or end
    // returns what came so far.
    auto [ec, n] = co_await stream.readSome(asio::buffer(buffer, std::min(sizeof buffer, count - out.size())));
    if (ec) break;
    out.append(buffer, n);
  }
  co_return out;
}

ScriptedServer::ScriptedServer(asio::io_context& io, Script script)
    : script_(std::move(script)), server_(io, [this](tcp::socket s) { return serve(std::move(s)); }) {}

asio::awaitable<void> ScriptedServer::serve(tcp::socket socket) {
  auto stream = pyxa::node::makeTcpStream(std::move(socket));
  char buffer[4096];
  // request_ is kept across connections: once it holds a blank line, later connections reply
  // without reading.
  while (request_.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await stream->readSome(asio::buffer(buffer));
    if (ec) co_return;
    request_.append(buffer, n);
  }
  for (const auto& piece : script_.reply) {
    // writeAll returns an error code, which is true on failure.
    if (co_await stream->writeAll(piece)) co_return;
    // The 1 ms pause makes the pieces likely to arrive in separate reads.
    if (script_.reply.size() > 1) co_await sleepFor(1ms);
  }
  if (!script_.later.empty()) {
    co_await sleepFor(50ms);
    co_await stream->writeAll(script_.later);
  }
  // Leaving serve destroys the stream and closes the connection, so the 5 s sleep is what holds it
  // open.
  if (!script_.closeAfter) co_await sleepFor(5s);
}

namespace {

// Copies one direction until its end, then ends the other side's sending.
asio::awaitable<void> pump(pyxa::node::ByteStream& from, pyxa::node::ByteStream& to) {
  char buffer[16384];
  for (;;) {
    auto [ec, n] = co_await from.readSome(asio::buffer(buffer));
    if (ec) break;
    if (co_await to.writeAll(std::string_view(buffer, n))) break;
  }
  // Passing on the end of input as a half-close lets the other direction finish its own bytes.
  to.shutdownSend();
}

}  // namespace

std::unique_ptr<TestServer> makeTlsRelay(asio::io_context& io, asio::ssl::context& context, int targetPort) {
  return std::make_unique<TestServer>(io, [&context, targetPort](tcp::socket socket) -> asio::awaitable<void> {
    auto [ec, front] = co_await pyxa::node::tlsServerHandshake(pyxa::node::makeTcpStream(std::move(socket)), context);
    if (ec) co_return;
    tcp::socket out(front->get_executor());
    auto [connectError] = co_await out.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(targetPort)),
        asio::as_tuple(asio::use_awaitable));
    if (connectError) co_return;
    auto back = pyxa::node::makeTcpStream(std::move(out));
    // The pumps and the finish handler share ownership, so both streams live until both directions
    // have ended.
    std::shared_ptr<pyxa::node::ByteStream> f(std::move(front)), b(std::move(back));
    auto done = std::make_shared<int>(0);
    auto finish = [f, b, done](std::exception_ptr) {
      // Each pump's end increments done; only the second end closes both streams.
      if (++*done == 2) {
        f->close();
        b->close();
      }
    };
    asio::co_spawn(f->get_executor(), pump(*f, *b), finish);
    asio::co_spawn(f->get_executor(), pump(*b, *f), finish);
  });
}

// ---- tinyproxy -----------------------------------------------------------

Tinyproxy::Tinyproxy(const std::string& user, const std::string& password) {
  char pattern[] = "/tmp/pyxa-tinyproxy-XXXXXX";
  // mkdtemp replaces the XXXXXX in place and creates the folder.
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  port_ = freePort();
  std::string config = "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Info\n";
  // The BasicAuth line is written only when user is not empty.
  if (!user.empty()) config += "BasicAuth " + user + " " + password + "\n";
  writeFile(dir_ / "tinyproxy.conf", config);
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()},
      dir_ / "proxy.log");
  // Ready once it accepts connections.
  asio::io_context io;
  // 250 probes 20 ms apart give tinyproxy about 5 s to start listening.
  for (int i = 0; i < 250; ++i) {
    tcp::socket probe(io);
    error_code ec;
    probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
    if (!ec) return;
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("tinyproxy did not start; see " + (dir_ / "proxy.log").string());
}

Tinyproxy::~Tinyproxy() {
  // The process is killed first, so its config and log are not removed while it still runs.
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// ---- loop helpers --------------------------------------------------------

bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // run_one_for leaves the context stopped once it runs out of work; without restart, later
    // calls would return at once.
    io.restart();
    // Without pending work run_one_for returns at once: do not spin.
    if (io.run_one_for(10ms) == 0) std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace pyxa::test
