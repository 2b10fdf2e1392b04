/*
 * Runs the entry door that workstations connect to: it reads the TLS material (a PFX file, or PEM
 * key and certificate files, each with an optional CA file), builds a server context, opens the
 * listening socket and spawns an accept loop on the io_context. Each accepted socket becomes a
 * Session that reads request heads with Beast, answers some requests itself, reads the body of the
 * rest and passes them to the EntryDoorHandler with a SessionResponse, which turns the handler's
 * head and body calls into HTTP/1.1 bytes queued on the session. Answers leave one at a time in
 * request order, and a per-session watchdog closes connections that pass their current deadline.
 * With TLS on, polling coroutines rebuild the context when a watched file changes and a daily
 * coroutine rechecks expiry; stop closes the acceptor, cancels those timers and clears the handler
 * that sessions check.
 */
#include "pyxa-node/entry_door.hpp"

#include "common/escaped.hpp"
#include "common/settings.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "pyxa-node/config.hpp"
#include "pyxa-node/logger.hpp"
#include "pyxa-node/runtime_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace pyxa::node {

namespace {

constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
// Set or erased by handle() on every forwarded request, so whatever value a workstation sends
// under this name never reaches the handler.
constexpr std::string_view LOCAL_BASE_HEADER = "x-pyxa-node-local-base";
// Passed to the parser's header_limit; a head past it fails with header_limit and is answered 431.
constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
// The HTTP facility's own time limits.
constexpr std::chrono::seconds TLS_ACCEPT_LIMIT{30};
// Each limit below is armed through setDeadline and enforced by the session's watchdog, which
// kills the connection once the current deadline passes.
constexpr std::chrono::seconds FIRST_HEAD_LIMIT{60};
constexpr std::chrono::seconds KEEP_ALIVE_IDLE{15};
constexpr std::chrono::seconds BODY_LIMIT_TIME{300};
constexpr std::chrono::seconds CLOSE_LINGER_TIME{2};

// ASCII lowering byte by byte; used for header names, the connection value and the host, so
// comparisons ignore case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips only spaces and tabs, the whitespace HTTP allows around header values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The HTTP token characters: letters, digits and the listed symbols; a header name must consist
// only of these.
bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

// Rejects every control byte except tab, including CR and LF, so a value given to writeHead cannot
// end its line early and start another header or the body.
bool validHeaderValue(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// ---- OpenSSL helpers -------------------------------------------------------

std::string opensslMessage(std::string_view fallback) {
  // Drains OpenSSL's whole error queue and keeps the last code, so nothing stale is left for the
  // next operation; an empty queue yields the fallback text.
  unsigned long code = 0, last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(last);
  return reason ? std::string(reason) : std::string(fallback);
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// A read-only memory BIO over `bytes`; it reads the caller's buffer directly, so the bytes must
// outlive the returned BIO.
BioPtr memoryBio(std::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Collects every PEM certificate in order until the first read fails; an input without any PEM
// block yields an empty vector.
std::vector<X509Ptr> readPemCertificates(std::string_view bytes) {
  std::vector<X509Ptr> out;
  BioPtr bio = memoryBio(bytes);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert);
  ERR_clear_error();  // the end of the input reads as an error
  return out;
}

// Tries PEM first and then DER on the same bytes; the scope frees the PEM BIO before the DER
// attempt.
X509Ptr readAnyCertificate(std::string_view bytes) {
  {
    BioPtr bio = memoryBio(bytes);
    if (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) return X509Ptr(cert);
  }
  ERR_clear_error();
  // d2i_X509 advances `p`, so it must be a copy and not the view's own pointer.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))) return X509Ptr(cert);
  throw std::runtime_error("сертификат не читается: " + opensslMessage("неизвестный формат"));
}

// Reads the whole file as raw bytes; a file that cannot be opened throws with the path and errno
// text.
std::string readBinaryFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("не удалось прочитать файл " + file.string() + ": " + std::strerror(errno));
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

// The TLS material as read from disk.
struct TlsMaterial {
  // True when the material came from a PFX file; then only pfxBytes, passphrase, caBytes and
  // checkCert are filled.
  bool pfx = false;
  std::string pfxBytes;
  std::optional<std::string> passphrase;
  std::string keyBytes, certBytes;
  std::optional<std::string> caBytes;
  // The expiry check reads this one; with a PFX it is set only when certPath is also given,
  // otherwise it is the PEM certificate file.
  std::optional<std::string> checkCert;  // the certificate whose expiry is read
  // Files the door polls for changes; each one triggers a full reload when its size or
  // modification time moves.
  std::vector<fs::path> watched;
};

TlsMaterial readLocalTlsOptions(const EntryDoorOptions& o) {
  TlsMaterial m;
  // A PFX path wins over keyPath/certPath: the key path is ignored then and certPath is read only
  // for the expiry check.
  if (!o.pfxPath.empty()) {
    m.pfx = true;
    m.pfxBytes = readBinaryFile(o.pfxPath);
    // An empty passphrase is left unset, so PKCS12_parse gets null rather than an empty string.
    if (!o.pfxPassphrase.empty()) m.passphrase = o.pfxPassphrase;
    if (!o.caPath.empty()) m.caBytes = readBinaryFile(o.caPath);
    if (!o.certPath.empty()) m.checkCert = readBinaryFile(o.certPath);
    m.watched.push_back(o.pfxPath);
    if (!o.certPath.empty()) m.watched.push_back(o.certPath);
    if (!o.caPath.empty()) m.watched.push_back(o.caPath);
    return m;
  }
  // Without a PFX, both PEM files are required; this throw reaches start() and stops the door from
  // opening.
  if (o.keyPath.empty() || o.certPath.empty())
    throw std::runtime_error(
        "HTTPS для рабочих мест включён по умолчанию: задайте localTls.pfxPath либо "
        "localTls.keyPath/localTls.certPath, либо явно localAllowInsecureHttp=true");
  m.keyBytes = readBinaryFile(o.keyPath);
  m.certBytes = readBinaryFile(o.certPath);
  if (!o.caPath.empty()) m.caBytes = readBinaryFile(o.caPath);
  m.checkCert = m.certBytes;
  m.watched = {o.keyPath, o.certPath};
  if (!o.caPath.empty()) m.watched.push_back(o.caPath);
  return m;
}

std::shared_ptr<asio::ssl::context> buildServerContext(const TlsMaterial& m) {
  ERR_clear_error();
  // Built fresh on each call, so a reload that fails half-way leaves the context in use untouched.
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  // TLS 1.2 is the lowest version accepted; compression is off and the server's cipher order wins
  // over the client's.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);

  X509Ptr leaf;
  KeyPtr key;
  std::vector<X509Ptr> chain;
  if (m.pfx) {
    BioPtr bio = memoryBio(m.pfxBytes);
    PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
    if (!p12) throw std::runtime_error("файл PFX не читается: " + opensslMessage("неверный формат"));
    EVP_PKEY* pkey = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    // On success PKCS12_parse hands over ownership of the key, the leaf and the CA stack; the
    // PKCS12 object itself is freed at once.
    const int ok = PKCS12_parse(p12, m.passphrase ? m.passphrase->c_str() : nullptr, &pkey, &cert, &ca);
    PKCS12_free(p12);
    if (!ok) throw std::runtime_error("файл PFX не открывается: " + opensslMessage("неверный пароль"));
    key.reset(pkey);
    leaf.reset(cert);
    if (ca) {
      while (sk_X509_num(ca) > 0) chain.emplace_back(sk_X509_shift(ca));
      sk_X509_free(ca);
    }
    if (!leaf || !key) throw std::runtime_error("в файле PFX нет ключа или сертификата");
  } else {
    BioPtr bio = memoryBio(m.keyBytes);
    // An empty passphrase is passed so an encrypted key fails here instead of prompting on the
    // terminal.
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
    if (!key) throw std::runtime_error("закрытый ключ не читается: " + opensslMessage("неверный формат"));
    std::vector<X509Ptr> certs = readPemCertificates(m.certBytes);
    if (certs.empty()) throw std::runtime_error("сертификат не читается: нет блока PEM");
    // The first PEM block is the leaf; any further blocks in the certificate file join the chain
    // in file order.
    leaf = std::move(certs.front());
    for (std::size_t i = 1; i < certs.size(); ++i) chain.push_back(std::move(certs[i]));
  }
  // CA file certificates go after the chain taken from the PFX or certificate file.
  if (m.caBytes)
    for (auto& c : readPemCertificates(*m.caBytes)) chain.push_back(std::move(c));

  // Checked before the context takes the pair, so a mismatched key fails the build with its own
  // message.
  if (X509_check_private_key(leaf.get(), key.get()) != 1)
    throw std::runtime_error("ключ не подходит к сертификату: " + opensslMessage("key values mismatch"));
  // The context takes its own references, so the unique_ptrs still free the local ones when this
  // function returns.
  if (SSL_CTX_use_certificate(native, leaf.get()) != 1 || SSL_CTX_use_PrivateKey(native, key.get()) != 1)
    throw std::runtime_error("сертификат не принят: " + opensslMessage("ошибка TLS"));
  for (auto& c : chain)
    if (SSL_CTX_add1_chain_cert(native, c.get()) != 1)
      throw std::runtime_error("цепочка сертификатов не принята: " + opensslMessage("ошибка TLS"));
  return ctx;
}

// ---- workstation connections ---------------------------------------------------

class SessionResponse;

// What a response needs of its connection, whatever the transport.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Queues bytes for the socket; writes happen one at a time and preserve the order of calls.
  virtual void send(std::string bytes) = 0;
  // The current response is complete; keep the connection for the next
  // request, or close it once the queued bytes are written.
  virtual void responseFinished(bool keepAlive) = 0;
  // Closes the connection at once; pending bytes are dropped and the current response is told the
  // workstation is gone.
  virtual void kill() = 0;
};

// Turns a handler's writeHead/write/end calls into HTTP/1.1 bytes on its session; it chooses
// content-length, chunked or close-delimited framing and drops its session reference once
// finished, so a late call from the handler returns false instead of touching the connection.
class SessionResponse final : public WorkstationResponse {
 public:
  SessionResponse(std::shared_ptr<SessionBase> session, bool head, unsigned version, bool keepAlive)
      : session_(std::move(session)), head_(head), version_(version), keepAlive_(keepAlive) {}

  bool headersSent() const override { return headSent_; }
  bool finished() const override { return finished_; }

  bool writeHead(int status, const HeaderList& headers) override {
    if (finished_ || headSent_) return false;
    // 1xx statuses are refused, so a handler cannot send an interim response that would leave the
    // real one unsent.
    if (status < 200 || status > 999) return false;
    std::optional<std::uint64_t> length;
    bool hasConnection = false;
    for (const auto& [name, value] : headers) {
      // Any bad name or value fails the whole head and nothing is sent; respondError answers that
      // by aborting.
      if (!validHeaderName(name) || !validHeaderValue(value)) return false;
      const std::string key = lower(name);
      if (key == "content-length") {
        std::uint64_t n = 0;
        const auto v = trim(value);
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // Only a full decimal number is accepted: "12" passes, "12x" or an empty value fails.
        if (ec != std::errc() || p != v.data() + v.size()) return false;
        length = n;
      } else if (key == "connection") {
        hasConnection = true;
        // A handler's "connection: close" ends keep-alive; any connection header suppresses the
        // one added below.
        if (lower(value).find("close") != std::string::npos) keepAlive_ = false;
      }
    }
    // HEAD answers and 204/304 carry no body, even when a content-length is declared.
    bodyAllowed_ = !head_ && status != 204 && status != 304;
    std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    const std::string_view reasonText(reason.data(), reason.size());
    // Beast names unknown codes "<unknown-status>"; those get "Unknown", e.g. status 599 gives
    // "HTTP/1.1 599 Unknown".
    out += reasonText.empty() || reasonText == "<unknown-status>" ? std::string_view("Unknown") : reasonText;
    out += "\r\n";
    for (const auto& [name, value] : headers) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    if (length) {
      // A declared length on a bodiless answer leaves zero to write, so write() sends nothing
      // further for it.
      remaining_ = bodyAllowed_ ? *length : 0;
    } else if (bodyAllowed_) {
      // Without a length, HTTP/1.1 clients get chunked encoding and HTTP/1.0 clients get a body
      // that ends when the connection closes.
      if (version_ >= 11) {
        chunked_ = true;
        out += "transfer-encoding: chunked\r\n";
      } else {
        keepAlive_ = false;  // the body ends with the connection
      }
    }
    if (!keepAlive_ && !hasConnection) out += "connection: close\r\n";
    out += "\r\n";
    headSent_ = true;
    session_->send(std::move(out));
    return true;
  }

  bool write(std::string_view piece) override {
    if (finished_) return false;
    // A body write before any head implies status 200 with no headers, which picks chunked or
    // close-delimited framing.
    if (!headSent_ && !writeHead(200, {})) return false;
    // An empty piece is skipped because an empty chunk would read as the chunked terminator.
    if (!bodyAllowed_ || piece.empty()) return true;
    if (chunked_) {
      char size[20];
      // Chunk size in hex: a 26-byte piece goes out as "1a\r\n", the bytes, then "\r\n".
      auto [p, ec] = std::to_chars(size, size + sizeof size, piece.size(), 16);
      std::string out(size, p);
      out += "\r\n";
      out += piece;
      out += "\r\n";
      session_->send(std::move(out));
    } else if (remaining_) {
      // Bytes past a declared length would corrupt the next response.
      if (piece.size() > *remaining_) {
        // With 10 bytes declared and a 15-byte piece, only 10 go out and the connection closes
        // after this response.
        piece = piece.substr(0, *remaining_);
        keepAlive_ = false;
      }
      *remaining_ -= piece.size();
      session_->send(std::string(piece));
    } else {
      // Close-delimited body on HTTP/1.0: bytes go out as they are and the close ends the body.
      session_->send(std::string(piece));
    }
    return true;
  }

  bool end(std::string_view body) override {
    if (finished_) return false;
    // end() without a prior head declares the body's exact length, e.g. end("ok") writes
    // content-length 2.
    if (!headSent_ && !writeHead(200, {{"content-length", std::to_string(body.size())}})) return false;
    if (!write(body)) return false;
    // The zero-size chunk and empty trailer end a chunked body.
    if (chunked_) session_->send("0\r\n\r\n");
    if (remaining_ && *remaining_ > 0) keepAlive_ = false;  // short body: only a close tells the workstation
    finished_ = true;
    onGone_ = nullptr;
    // Moved out before the call, so responseFinished runs with this response already detached from
    // its session.
    auto session = std::move(session_);
    session->responseFinished(keepAlive_);
    return true;
  }

  // Kills the connection without sending anything more; the workstation sees the response cut off.
  void abort() override {
    if (finished_) return;
    finished_ = true;
    onGone_ = nullptr;
    auto session = std::move(session_);
    session->kill();
  }

  void onGone(std::function<void()> callback) override { onGone_ = std::move(callback); }

  // The workstation went away before the response finished.
  void notifyGone() {
    if (finished_) return;
    finished_ = true;
    session_.reset();
    if (auto callback = std::move(onGone_)) callback();
  }

 private:
  std::shared_ptr<SessionBase> session_;  // dropped once finished
  bool head_;
  unsigned version_;
  bool keepAlive_;
  bool headSent_ = false;
  bool finished_ = false;
  bool bodyAllowed_ = true;
  bool chunked_ = false;
  // Unset for chunked or close-delimited bodies; otherwise counts down with each write.
  std::optional<std::uint64_t> remaining_;  // declared body bytes still to write
  std::function<void()> onGone_;
};

}  // namespace

// ---- the door --------------------------------------------------------------

struct EntryDoor::Impl : std::enable_shared_from_this<EntryDoor::Impl> {
  // The loop every door and session coroutine runs on.
  asio::io_context& io;
  EntryDoorOptions options;
  std::shared_ptr<Logger> log;
  std::shared_ptr<RuntimeState> state;
  // Null after stop(); sessions read it per request and answer 503 when it is null.
  EntryDoorHandler* handler;  // cleared by stop; sessions check it
  std::unique_ptr<tcp::acceptor> acceptor;
  // Each session keeps the context it was accepted with, so a reload affects only later
  // connections.
  std::shared_ptr<asio::ssl::context> tlsContext;  // for new connections; replaced by a reload
  // One timer per watched file plus the daily one; stop() cancels them all to end their
  // coroutines.
  std::vector<std::unique_ptr<asio::steady_timer>> timers;  // file polls and the daily check
  std::string listenHost;
  bool stopped = false;

  Impl(asio::io_context& io_, EntryDoorOptions o, std::shared_ptr<Logger> l, std::shared_ptr<RuntimeState> s,
       EntryDoorHandler& h)
      : io(io_), options(std::move(o)), log(std::move(l)), state(std::move(s)), handler(&h) {}

  // The completion handler of the door's coroutines: what escapes one is logged.
  auto escaped() const {
    // A failure that escapes a coroutine is logged with the door's prefix instead of propagating.
    return reportEscaped([log = log](const std::string& what) { log->error("Pyxa Node: ошибка входной двери —", what); });
  }
  void checkCertificate(std::string_view bytes);
  void reload(bool& ok);
  void dailyCheck();
  // Each coroutine holds a shared_ptr to Impl so the door stays alive while it awaits.
  asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self);  // `self` keeps the door alive
  asio::awaitable<void> watchFile(std::shared_ptr<Impl> self, fs::path file, asio::steady_timer* timer);
  asio::awaitable<void> dailyLoop(std::shared_ptr<Impl> self, asio::steady_timer* timer);
};

namespace {

// One workstation connection over a plain socket or an SSL stream; run() reads requests in order,
// watch() enforces deadlines, and send()/writeNext() keep a single write in flight.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  // Any stream other than a plain TCP socket is taken as the SSL stream, which needs a handshake
  // first.
  static constexpr bool tls = !std::is_same_v<Stream, tcp::socket>;

  // Both timers start at time_point::max, so neither fires until a deadline is set or it is
  // cancelled.
  template <class... Args>
  Session(std::shared_ptr<EntryDoor::Impl> door, std::shared_ptr<asio::ssl::context> ctx, Args&&... args)
      : door_(std::move(door)),
        ctx_(std::move(ctx)),
        stream_(std::forward<Args>(args)...),
        watchdog_(stream_.get_executor(), Clock::time_point::max()),
        signal_(stream_.get_executor(), Clock::time_point::max()) {}

  void begin() {
    auto self = this->shared_from_this();
    // Both coroutines hold `self`, keeping the session alive until each has returned.
    asio::co_spawn(stream_.get_executor(), watch(self), door_->escaped());
    asio::co_spawn(stream_.get_executor(), run(self), door_->escaped());
  }

  void send(std::string bytes) override {
    // Bytes sent after kill() are dropped.
    if (closed_) return;
    pendingOut_ += bytes;
    if (!writing_) writeNext();
  }

  // Clears current_ and cancels signal_ so run() may read the next request; with keep-alive the
  // idle limit starts now.
  void responseFinished(bool keepAlive) override {
    current_.reset();
    if (!keepAlive) {
      closeAfterWrites_ = true;
      // If a write is in flight, its completion calls gracefulClose once the queue has drained.
      if (!writing_) gracefulClose();
    } else {
      setDeadline(Clock::now() + KEEP_ALIVE_IDLE);
    }
    signal_.cancel();
  }

  void kill() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    // Closing the TCP socket fails any pending read or write, which ends run() and the write
    // chain.
    lowest().close(ec);
    watchdog_.cancel();
    signal_.cancel();
    if (auto res = std::move(current_)) res->notifyGone();
  }

 private:
  // The TCP socket under the stream; shutdown and close act on it directly, with no TLS
  // close_notify.
  tcp::socket& lowest() {
    if constexpr (tls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  void setDeadline(Clock::time_point t) {
    deadline_ = t;
    // Moving the expiry cancels a pending wait, so watch() wakes, finds the deadline not yet
    // reached and waits again for the new time.
    watchdog_.expires_at(t);
  }

  // Wakes on every expiry or cancellation and kills only when the clock has truly passed
  // deadline_; a wake caused by setDeadline just loops back.
  asio::awaitable<void> watch([[maybe_unused]] std::shared_ptr<Session> self) {
    while (!closed_) {
      co_await watchdog_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (closed_) break;
      if (Clock::now() >= deadline_) {
        kill();
        break;
      }
    }
  }

  void writeNext() {
    writing_ = true;
    // Everything queued so far goes out in one async_write; later send() calls gather in
    // pendingOut_ until it completes.
    inFlight_ = std::move(pendingOut_);
    pendingOut_.clear();
    asio::async_write(stream_, asio::buffer(inFlight_),
                      [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->writing_ = false;
                        self->inFlight_.clear();
                        // A failed write kills the connection; otherwise the next batch goes out,
                        // or the close follows the last byte.
                        if (ec) {
                          self->kill();
                        } else if (!self->pendingOut_.empty()) {
                          self->writeNext();
                        } else if (self->closeAfterWrites_) {
                          self->gracefulClose();
                        }
                      });
  }

  // Ends our side after the last byte; the watchdog closes the socket if the
  // workstation does not close its side soon.
  void gracefulClose() {
    if (closed_) return;
    boost::system::error_code ec;
    // Sends FIN but keeps reading open; the watchdog closes the socket after CLOSE_LINGER_TIME if
    // the workstation lingers.
    lowest().shutdown(tcp::socket::shutdown_send, ec);
    setDeadline(Clock::now() + CLOSE_LINGER_TIME);
  }

  std::shared_ptr<SessionResponse> makeResponse(bool head, unsigned version, bool keepAlive) {
    return std::make_shared<SessionResponse>(this->shared_from_this(), head, version, keepAlive);
  }

  asio::awaitable<void> run([[maybe_unused]] std::shared_ptr<Session> self) {
    if constexpr (tls) {
      setDeadline(Clock::now() + TLS_ACCEPT_LIMIT);
      // The handshake shares TLS_ACCEPT_LIMIT with the watchdog; a failure kills the connection
      // without an answer.
      auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server,
                                                   asio::as_tuple(asio::use_awaitable));
      if (ec) {
        kill();
        co_return;
      }
    }
    // The first request head must arrive within FIRST_HEAD_LIMIT; later idle waits use
    // KEEP_ALIVE_IDLE, set by responseFinished.
    setDeadline(Clock::now() + FIRST_HEAD_LIMIT);
    for (;;) {
      // A new parser per request; eager(false) stops it at the head so handle() can decide on the
      // body before any is read.
      auto parser = std::make_unique<http::request_parser<http::empty_body>>();
      parser->header_limit(MAX_HEADER_BYTES);
      parser->eager(false);
      // The limit is lifted here because handle() checks the declared length and sets
      // MAX_FRAME_BYTES on the body parser.
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());  // the body's size is judged below
      auto [ec, n] = co_await http::async_read_header(stream_, buffer_, *parser, asio::as_tuple(asio::use_awaitable));
      if (closed_) co_return;
      if (ec) {
        // A read error while an answer is still awaited means the workstation left: kill() tells
        // that response via notifyGone.
        if (current_) {
          kill();  // gone while its answer is awaited
        } else if (ec == http::error::end_of_stream || ec == asio::error::eof ||
                   ec == asio::ssl::error::stream_truncated || ec == asio::error::operation_aborted) {
          closeAfterWrites_ = true;
          if (!writing_) gracefulClose();
        } else if (ec == http::error::header_limit) {
          refuse(431, "Pyxa Node: заголовки запроса слишком велики");
        } else {
          refuse(400, "Pyxa Node: некорректный запрос");
        }
        co_return;
      }
      // One response at a time, in order: wait for the previous one.
      while (current_ && !closed_) co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
      // A close already decided, for example after an unread body, stops the loop before the next
      // request is handled.
      if (closed_ || closeAfterWrites_) co_return;
      if (!co_await handle(*parser)) co_return;
    }
  }

  // Answers with close on HTTP/1.1 framing, so every refusal also ends the connection.
  void refuse(int status, std::string_view text) {
    auto res = makeResponse(false, 11, false);
    respondError(*res, status, text);
  }

  // Handles one request whose head is read. False when the connection is not
  // to be read any further.
  asio::awaitable<bool> handle(http::request_parser<http::empty_body>& parser) {
    auto& req = parser.get();
    const bool head = req.method() == http::verb::head;
    const unsigned version = req.version();
    const bool keepAlive = req.keep_alive();
    // A body is announced by chunked encoding or a positive content-length; zero counts as none.
    const bool hasBody = parser.chunked() || parser.content_length().value_or(0) > 0;
    // Read before any await, so the checks below see whether the door had been stopped.
    EntryDoorHandler* handler = door_->handler;

    if (req.method() == http::verb::connect) {
      refuse(405, "Pyxa Node: туннели (CONNECT) через входную дверь не поддерживаются");
      co_return false;
    }
    // Refused whether the parser saw an upgrade request or just an Upgrade header, and the
    // connection closes since nothing further can be read safely.
    if (parser.upgrade() || req.find(http::field::upgrade) != req.end()) {
      refuse(501, "Pyxa Node: смена протокола (Upgrade) на входной двери не поддерживается");
      co_return false;
    }
    if (!handler) {
      refuse(503, "Pyxa Node остановлен");
      co_return false;
    }
    if (handler->shouldUseShift()) {
      // These answers never read the body, so keep-alive is only offered when there is none, and
      // afterDispatch closes after the answer otherwise.
      auto res = makeResponse(head, version, keepAlive && !hasBody);
      current_ = res;
      handler->redirectToShift(DoorRequest{std::string(req.method_string()), std::string(req.target())}, res);
      co_return afterDispatch(res, !hasBody);
    }
    if (!handler->isConnected()) {
      auto res = makeResponse(head, version, keepAlive && !hasBody);
      current_ = res;
      respondError(*res, 502, "Pyxa Node: нет связи с Pyxa Server");
      co_return afterDispatch(res, !hasBody);
    }
    if (parser.content_length() && *parser.content_length() > MAX_FRAME_BYTES) {
      refuse(413, "Тело запроса слишком велико");
      co_return false;
    }
    // 100 Continue is sent only here, once the body is going to be read; earlier refusals never
    // invite the upload.
    if (hasBody && beast::iequals(req[http::field::expect], "100-continue"))
      send("HTTP/1.1 100 Continue\r\n\r\n");

    // Continues the same message: the head already parsed moves into a parser that reads the body
    // into a string.
    http::request_parser<http::string_body> full(std::move(parser));
    full.body_limit(MAX_FRAME_BYTES);
    // The whole upload must arrive within BODY_LIMIT_TIME, whatever its size.
    setDeadline(Clock::now() + BODY_LIMIT_TIME);
    auto [ec, n] = co_await http::async_read(stream_, buffer_, full, asio::as_tuple(asio::use_awaitable));
    if (closed_) co_return false;
    if (ec) {
      if (ec == http::error::body_limit) {
        refuse(413, "Тело запроса слишком велико");
      } else {
        // The workstation left during the upload, so nothing is forwarded.
        kill();  // the workstation left during the upload: nothing is forwarded
      }
      co_return false;
    }
    // Read again after the await: stop() may have cleared it while the body arrived.
    handler = door_->handler;  // the door may have stopped while the body came
    if (!handler) {
      refuse(503, "Pyxa Node остановлен");
      co_return false;
    }

    auto& message = full.get();
    // Names, values and the target become JSON text: bytes that are not
    // UTF-8 are read as Latin-1, as HTTP reads them (utf8::text).
    json::object headers;
    for (const auto& field : message) {
      const std::string name = utf8::text(lower(field.name_string()));
      const std::string value = utf8::text(field.value());
      // Repeated headers join in arrival order: two Accept fields give "a, b", while Cookie fields
      // join with "; ".
      if (auto* existing = headers.if_contains(name)) {
        json::string& text = existing->as_string();
        text.append(name == "cookie" ? "; " : ", ");
        text.append(value);
      } else {
        headers[name] = value;
      }
    }
    const auto host = message[http::field::host];
    // Computes the base a workstation should use for this door from its Host header and the listen
    // settings; with none usable, the header is removed.
    if (auto base = localBase(std::string_view(host.data(), host.size()), door_->options.listenHost,
                              door_->options.port, door_->options.insecureHttp)) {
      headers[LOCAL_BASE_HEADER] = *base;
    } else {
      headers.erase(LOCAL_BASE_HEADER);
    }

    auto res = makeResponse(head, version, keepAlive);
    current_ = res;
    // No door deadline while the handler works; the connection stays open until the response
    // finishes or the workstation leaves.
    setDeadline(Clock::time_point::max());  // the data channel's time-out bounds the wait
    handler->forward(res, std::string(message.method_string()), utf8::text(message.target()), std::move(headers),
                     std::move(message.body()));
    co_return afterDispatch(res, true);
  }

  // After a request was handed on: keep reading (which also notices a
  // workstation that leaves) unless the unread body makes that impossible.
  bool afterDispatch(const std::shared_ptr<SessionResponse>& res, bool readable) {
    // A handler that answered inside the call has already finished the response, so current_ is
    // cleared here as responseFinished's reset came before it was set.
    if (res->finished() && current_ == res) current_.reset();
    // With an unread body in the stream the next request cannot be found, so the connection closes
    // after the answer.
    if (!readable) {
      closeAfterWrites_ = true;
      if (!writing_ && !closed_) gracefulClose();
      return false;
    }
    // While an answer is awaited, reading goes on with no time limit so a leaving workstation is
    // noticed.
    if (current_) setDeadline(Clock::time_point::max());
    return !closed_;
  }

  std::shared_ptr<EntryDoor::Impl> door_;
  std::shared_ptr<asio::ssl::context> ctx_;  // kept for the life of the TLS stream
  Stream stream_;
  asio::steady_timer watchdog_;
  // Never expires by itself; it serves as a wake-up that cancel() triggers.
  asio::steady_timer signal_;  // cancelled when the current response finishes
  Clock::time_point deadline_ = Clock::time_point::max();
  beast::flat_buffer buffer_;
  // Bytes queued behind the write in flight; send() appends and writeNext() takes all of them at
  // once.
  std::string pendingOut_;  // bytes queued behind the write in flight
  std::string inFlight_;
  bool writing_ = false;
  bool closeAfterWrites_ = false;
  bool closed_ = false;
  // Set while a forwarded or self-made answer is pending; run() reads no new request until it
  // clears.
  std::shared_ptr<SessionResponse> current_;  // the response being answered
};

}  // namespace

// ---- free functions ---------------------------------------------------------

void respondError(WorkstationResponse& res, int status, std::string_view text) {
  // Nothing happens for a finished response; if the head already went out, only the text is
  // appended and the response ended.
  if (res.finished()) return;
  if (!res.headersSent()) {
    if (!res.writeHead(status, {{"content-type", std::string(TEXT_PLAIN)},
                                {"content-length", std::to_string(text.size())}})) {
      // A head that writeHead refuses leaves no way to answer, so the connection is killed.
      res.abort();
      return;
    }
  }
  res.end(text);
}

// Accepts PEM or DER; expiry comes as milliseconds since the epoch and as OpenSSL's printed form
// of notAfter.
CertificateExpiry readCertificateExpiry(std::string_view bytes) {
  X509Ptr cert = readAnyCertificate(bytes);
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
  std::tm tm{};
  if (!notAfter || ASN1_TIME_to_tm(notAfter, &tm) != 1)
    throw std::runtime_error("срок действия сертификата не читается");
  CertificateExpiry out;
  // timegm reads the broken-down time as UTC, so no local time zone enters the value.
  out.notAfterMs = static_cast<std::int64_t>(timegm(&tm)) * 1000;
  BioPtr bio(BIO_new(BIO_s_mem()));
  ASN1_TIME_print(bio.get(), notAfter);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  out.text.assign(data, static_cast<std::size_t>(len));
  return out;
}

// Rounds down to whole days: 1.5 days left gives 1, and half a day past expiry gives -1, which
// checkCertificate treats as expired.
std::int64_t remainingDays(std::int64_t notAfterMs, std::int64_t nowMs) {
  return static_cast<std::int64_t>(std::floor(static_cast<double>(notAfterMs - nowMs) / 86400000.0));
}

std::optional<std::string> localBase(std::string_view hostHeader, std::string_view listenHostSetting, int port,
                                     bool insecureHttp) {
  const std::string scheme = insecureHttp ? "http://" : "https://";
  const std::string_view requestHost = trim(hostHeader);
  std::string_view name = requestHost;
  const bool bracketed = !name.empty() && name.front() == '[';
  // A bracketed IPv6 host is cut at its "]", which also drops the port after it.
  if (bracketed) name.remove_prefix(1);
  if (auto bracket = name.find(']'); bracket != std::string_view::npos) name = name.substr(0, bracket);
  // The port of a bracketed address went with its "]"; "::1" keeps its last group.
  if (auto colon = name.rfind(':'); !bracketed && colon != std::string_view::npos && colon + 1 < name.size()) {
    bool allDigits = true;
    // The suffix after the last colon is dropped only when it is all digits, so "name:3100"
    // becomes "name".
    for (char c : name.substr(colon + 1)) allDigits = allDigits && c >= '0' && c <= '9';
    if (allDigits) name = name.substr(0, colon);
  }
  const std::string hostName = lower(name);
  // Any 127.x address, localhost or ::1 counts as loopback: such a Host cannot serve as a base
  // other machines could reach.
  const bool loopback = hostName == "localhost" || hostName == "::1" || hostName.starts_with("127.");
  const std::string_view configured = trim(listenHostSetting);
  // Wildcard and loopback listen settings name no address a workstation could use, so they are not
  // usable as a base.
  const bool usable = !configured.empty() && configured != "0.0.0.0" && configured != "::" &&
                      configured != "127.0.0.1" && configured != "localhost";
  std::string baseHost;
  // A non-loopback Host is kept as written, port included; otherwise the configured listen address
  // and port take its place when usable.
  if (!requestHost.empty() && !loopback) {
    baseHost = requestHost;
  } else if (usable) {
    baseHost = std::string(configured) + ":" + std::to_string(port);
  } else {
    baseHost = requestHost;
  }
  if (baseHost.empty()) return std::nullopt;
  return scheme + baseHost;
}

EntryDoorOptions EntryDoorOptions::fromSettings(const NodeSettings& settings) {
  EntryDoorOptions o;
  o.listenHost = settings.text("localListenHost");
  // Port 3100 when the setting is absent.
  o.port = static_cast<int>(settings.integer("localHttpPort", 3100));
  o.insecureHttp = settings.isTrue("localAllowInsecureHttp");
  auto path = [&](std::string_view key) -> fs::path {
    const std::string text = settings.text(key);
    // An empty setting stays an empty path, which readLocalTlsOptions treats as not given.
    return text.empty() ? fs::path() : settings.resolvePath(text);
  };
  o.pfxPath = path("localTls.pfxPath");
  o.keyPath = path("localTls.keyPath");
  o.certPath = path("localTls.certPath");
  o.caPath = path("localTls.caPath");
  o.pfxPassphrase = settings.text("localTls.pfxPassphrase");
  o.warnBeforeDays = 30;
  // A value of zero keeps the 30-day default; any other number, even a negative one, replaces it.
  if (const std::optional<double> days = pyxa::settings::numberOf(settings.find("localTls.warnBeforeDays")); days && *days != 0)
    o.warnBeforeDays = *days;
  return o;
}

// ---- EntryDoor ---------------------------------------------------------------

void EntryDoor::Impl::checkCertificate(std::string_view bytes) {
  const CertificateExpiry expiry = readCertificateExpiry(bytes);
  const std::int64_t days = remainingDays(expiry.notAfterMs, timeutil::nowMs());
  // An expired certificate throws, which stops start() or a reload from taking the material.
  if (days < 0) throw std::runtime_error("Сертификат Pyxa Node для рабочих мест просрочен: " + expiry.text);
  if (static_cast<double>(days) <= options.warnBeforeDays)
    log->error("ВНИМАНИЕ: сертификат Pyxa Node истекает через " + std::to_string(days) + " дн. (" + expiry.text + ")");
  if (state) {
    // On success the runtime state records the expiry in ISO UTC form and that TLS is in use.
    state->localTlsExpiresAt = timeutil::isoUtc(expiry.notAfterMs);
    state->localInsecureHttp = false;
  }
}

void EntryDoor::Impl::reload(bool& ok) {
  ok = false;
  // Returns false with nothing done before start() or when the door runs plain HTTP.
  if (!acceptor || options.insecureHttp) return;
  try {
    const TlsMaterial material = readLocalTlsOptions(options);
    auto ctx = buildServerContext(material);
    if (material.checkCert) checkCertificate(*material.checkCert);
    // Swapped only after the build and expiry check both pass; connections already open keep their
    // own context.
    tlsContext = std::move(ctx);
    log->log("Pyxa Node: продлённый HTTPS-сертификат рабочих мест перечитан без перезапуска");
    ok = true;
  } catch (const std::exception& e) {
    log->error(std::string("Pyxa Node: не удалось перечитать HTTPS-сертификат — ") + e.what());
  }
}

void EntryDoor::Impl::dailyCheck() {
  try {
    // The same files are read again, so the check sees a certificate replaced on disk even before
    // its watcher reloads it.
    const TlsMaterial material = readLocalTlsOptions(options);
    if (material.checkCert) checkCertificate(*material.checkCert);
  } catch (const std::exception& e) {
    log->error(std::string("Pyxa Node: проверка HTTPS-сертификата — ") + e.what());
  }
}

asio::awaitable<void> EntryDoor::Impl::acceptLoop([[maybe_unused]] std::shared_ptr<Impl> self) {
  asio::steady_timer pause(io);
  while (!stopped && acceptor) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (stopped) co_return;
    if (ec) {
      // operation_aborted comes from stop() closing the acceptor and ends the loop.
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait a little instead of spinning.
      pause.expires_after(std::chrono::milliseconds(100));
      // The pause is awaited in full before the next accept, so repeated failures retry at most
      // every 100 ms.
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    // Nagle's delay is turned off so small answer pieces leave at once; a failure to set it is
    // ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    if (options.insecureHttp) {
      std::make_shared<Session<tcp::socket>>(self, nullptr, std::move(socket))->begin();
    } else {
      // A copy of the shared_ptr goes to the session, so a reload that replaces tlsContext does
      // not free the context its stream uses.
      auto ctx = tlsContext;
      std::make_shared<Session<asio::ssl::stream<tcp::socket>>>(self, ctx, std::move(socket), *ctx)->begin();
    }
  }
}

namespace {
struct FileStamp {
  std::int64_t mtimeNs = 0;
  std::int64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stampOf(const fs::path& file) {
  struct stat st {};
  // A file that cannot be stat'ed gets the zero stamp, so its disappearance counts as one change
  // and triggers a reload.
  if (::stat(file.c_str(), &st) != 0) return {};
  // Nanosecond modification time plus size; an edit that keeps both unchanged goes unnoticed.
  return {static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_size)};
}
}  // namespace

asio::awaitable<void> EntryDoor::Impl::watchFile([[maybe_unused]] std::shared_ptr<Impl> self, fs::path file,
                                                 asio::steady_timer* timer) {
  FileStamp previous = stampOf(file);
  while (!stopped) {
    // The interval comes from options.filePoll and restarts after each check.
    timer->expires_after(options.filePoll);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || stopped) co_return;
    const FileStamp current = stampOf(file);
    // The new stamp is kept even when the reload fails, so a broken file is retried only after it
    // changes again.
    if (current != previous) {
      previous = current;
      bool ok = false;
      reload(ok);
    }
  }
}

asio::awaitable<void> EntryDoor::Impl::dailyLoop([[maybe_unused]] std::shared_ptr<Impl> self, asio::steady_timer* timer) {
  while (!stopped) {
    // The interval comes from options.dailyCheck; a cancelled wait from stop() ends the loop.
    timer->expires_after(options.dailyCheck);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || stopped) co_return;
    dailyCheck();
  }
}

EntryDoor::EntryDoor(asio::io_context& io, EntryDoorOptions options, std::shared_ptr<Logger> log,
                     std::shared_ptr<RuntimeState> state, EntryDoorHandler& handler)
    : impl_(std::make_shared<Impl>(io, std::move(options), std::move(log), std::move(state), handler)) {}

EntryDoor::~EntryDoor() { stop(); }

void EntryDoor::start() {
  Impl& d = *impl_;
  // Reset so a door stopped earlier may start again.
  d.stopped = false;
  // An empty listen host binds only loopback, 127.0.0.1.
  d.listenHost = d.options.listenHost.empty() ? "127.0.0.1" : d.options.listenHost;
  std::vector<fs::path> watched;
  if (d.options.insecureHttp) {
    if (d.state) {
      d.state->localInsecureHttp = true;
      d.state->localTlsExpiresAt.reset();
    }
    d.log->error(
        "ВНИМАНИЕ: Pyxa Node запущен с НЕЗАЩИЩЁННЫМ HTTP для рабочих мест — разрешено только явным решением "
        "предприятия");
  } else {
    // Any failure reading files, building the context or an expired certificate throws before the
    // socket is opened.
    const TlsMaterial material = readLocalTlsOptions(d.options);
    d.tlsContext = buildServerContext(material);
    if (material.checkCert) d.checkCertificate(*material.checkCert);
    watched = material.watched;
  }
  if (d.listenHost == "0.0.0.0" || d.listenHost == "::")
    d.log->error("ВНИМАНИЕ: Pyxa Node явно настроен слушать все сетевые интерфейсы (" + d.listenHost + ")");

  const std::string where = d.listenHost + ":" + std::to_string(d.options.port);
  boost::system::error_code ec;
  tcp::resolver resolver(d.io);
  auto results = resolver.resolve(d.listenHost, std::to_string(d.options.port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    throw std::runtime_error("входная дверь не открылась на " + where + " — " +
                             (ec ? ec.message() : std::string("адрес не найден")));
  const tcp::endpoint endpoint = results.begin()->endpoint();
  auto acceptor = std::make_unique<tcp::acceptor>(d.io);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    // An IPv6 wildcard also takes IPv4 connections when v6_only is cleared.
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified())
      acceptor->set_option(asio::ip::v6_only(false), ec);
    // Failures of the two options are ignored; only open, bind and listen decide whether the door
    // opens.
    ec.clear();
    acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) throw std::runtime_error("входная дверь не открылась на " + where + " — " + ec.message());
  d.acceptor = std::move(acceptor);
  d.log->log("Pyxa Node: слушает рабочие места: " + std::string(d.options.insecureHttp ? "http://" : "https://") +
             d.listenHost + ":" + std::to_string(d.acceptor->local_endpoint(ec).port()));
  asio::co_spawn(d.io, d.acceptLoop(impl_), d.escaped());

  // The watchers and the daily check exist only with TLS; plain HTTP has no files to watch.
  if (!d.options.insecureHttp) {
    for (const auto& file : watched) {
      d.timers.push_back(std::make_unique<asio::steady_timer>(d.io));
      asio::co_spawn(d.io, d.watchFile(impl_, file, d.timers.back().get()), d.escaped());
    }
    d.timers.push_back(std::make_unique<asio::steady_timer>(d.io));
    asio::co_spawn(d.io, d.dailyLoop(impl_, d.timers.back().get()), d.escaped());
  }
}

void EntryDoor::stop() {
  Impl& d = *impl_;
  d.stopped = true;
  // Sessions see the null handler on their next request and answer 503; responses already handed
  // on are left to finish.
  d.handler = nullptr;
  if (d.acceptor) {
    boost::system::error_code ec;
    d.acceptor->close(ec);
  }
  // Cancelling wakes the file and daily loops, which see `stopped` and return.
  for (auto& t : d.timers) t->cancel();
}

int EntryDoor::boundPort() const {
  boost::system::error_code ec;
  // Zero before start(), otherwise the port actually bound, even after stop() has closed the
  // acceptor.
  return impl_->acceptor ? impl_->acceptor->local_endpoint(ec).port() : 0;
}

// True only when new material was read, accepted by a fresh context and passed the expiry check.
bool EntryDoor::reloadTlsContext() {
  bool ok = false;
  impl_->reload(ok);
  return ok;
}

// Logs problems through dailyCheck rather than throwing.
void EntryDoor::checkCertificateNow() { impl_->dailyCheck(); }

}  // namespace pyxa::node
