// The Windows builds of OpenSSL, libpq and brotli, linked statically into
// one program and run under Wine (tests/installer/wine_run.sh): a TLS
// handshake between two in-memory peers, OpenSSL's compiled-in folders,
// libpq's version, a refused connection and a TLS handshake of libpq with a
// local stand-in server, and a brotli round trip through the streaming
// decoder.
#include "platform/platform.hpp"

#include <winsock2.h>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <libpq-fe.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

using pyxa::platform::writeStdout;

namespace {

// Counts failed checks. Each check prints its own line and the run goes on, so one run reports
// every failure, and wmain returns 1 when this is not zero.
int failures = 0;

void check(bool ok, std::string_view what) {
  if (!ok) {
    ++failures;
    writeStdout(std::string("FAIL: ").append(what).append("\n"));
  }
}

// Lets unique_ptr call the OpenSSL free function given as the template value, so each alias below
// frees its object with the matching function.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Context = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using Session = std::unique_ptr<SSL, Deleter<SSL_free>>;

// A fresh P-256 key and a self-signed certificate for "pyxa.test" on it.
struct Identity {
  Key key;
  Cert cert;
};
// Any failure returns an empty Identity, with both pointers null, which wmain tests. Version value
// 2 is X.509 v3. Validity runs from 60 s before now to an hour after, so a small clock difference
// does not leave it not yet valid. The issuer is the subject, and it is signed with its own key.
Identity makeIdentity() {
  Identity id{Key(EVP_EC_gen("P-256")), Cert(X509_new())};
  if (!id.key) return {};
  X509* cert = id.cert.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("pyxa.test"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, id.key.get());
  if (X509_sign(cert, id.key.get(), EVP_sha256()) <= 0) return {};
  return id;
}

// Returns null when the context cannot be made or refuses the certificate or the key.
Context serverContext(const Identity& id) {
  Context server(SSL_CTX_new(TLS_server_method()));
  if (server && (SSL_CTX_use_certificate(server.get(), id.cert.get()) != 1 ||
                 SSL_CTX_use_PrivateKey(server.get(), id.key.get()) != 1))
    return nullptr;
  return server;
}

// A client that verifies the server's certificate and host name against
// that certificate alone, and the server, joined by a BIO pair: both sides
// step until the handshake is done, then one line goes each way.
void checkTls(const Identity& id) {
  Context server = serverContext(id);
  Context client(SSL_CTX_new(TLS_client_method()));
  check(server && client, "TLS contexts");
  if (!server || !client) return;
  // The client's store holds only this certificate, and SSL_VERIFY_PEER makes a failed
  // verification end the handshake. Host name checking against "pyxa.test" is added below.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(client.get()), id.cert.get());
  SSL_CTX_set_verify(client.get(), SSL_VERIFY_PEER, nullptr);

  Session s(SSL_new(server.get()));
  Session c(SSL_new(client.get()));
  SSL_set1_host(c.get(), "pyxa.test");
  BIO* serverEnd = nullptr;
  BIO* clientEnd = nullptr;
  BIO_new_bio_pair(&serverEnd, 0, &clientEnd, 0);
  // Each session reads and writes through its own end of the pair, so bytes written by one are
  // read by the other.
  SSL_set_bio(s.get(), serverEnd, serverEnd);
  SSL_set_bio(c.get(), clientEnd, clientEnd);
  SSL_set_accept_state(s.get());
  SSL_set_connect_state(c.get());
  bool serverDone = false;
  bool clientDone = false;
  // Both peers run on this one thread, so each SSL_do_handshake call returns as soon as it needs
  // the other side's answer. Alternating the calls moves the handshake on step by step, and 20
  // rounds bound the loop if it stalls.
  for (int round = 0; round < 20 && !(serverDone && clientDone); ++round) {
    if (!clientDone) clientDone = SSL_do_handshake(c.get()) == 1;
    if (!serverDone) serverDone = SSL_do_handshake(s.get()) == 1;
  }
  check(clientDone && serverDone, "TLS handshake");
  check(SSL_get_verify_result(c.get()) == X509_V_OK, "server certificate verified");
  check(std::string_view(SSL_get_version(c.get())) == "TLSv1.3", "TLS 1.3");
  // One 16-byte buffer serves both directions. Each read must return exactly the 4 bytes written.
  char buffer[16] = {};
  check(SSL_write(c.get(), "ping", 4) == 4 && SSL_read(s.get(), buffer, sizeof buffer) == 4 &&
            std::string_view(buffer, 4) == "ping",
        "client to server");
  check(SSL_write(s.get(), "pong", 4) == 4 && SSL_read(c.get(), buffer, sizeof buffer) == 4 &&
            std::string_view(buffer, 4) == "pong",
        "server to client");
}

// The folders OpenSSL may read on its own lie below the installation
// folder, which only administrators can change.
void checkOpenSslFolders() {
  // The headers this was built with and the linked library must agree, and both must be OpenSSL 3
  // or later.
  check(OPENSSL_VERSION_NUMBER >= 0x30000000L && OpenSSL_version_num() == OPENSSL_VERSION_NUMBER,
        "OpenSSL 3, headers and library alike");
  const std::string_view protectedDir = "C:/Program Files/Pyxa/Factory/ssl";
  // Each compiled-in folder must start with the protected prefix. A null answer fails and is shown
  // as "(none)".
  for (const int item : {OPENSSL_INFO_CONFIG_DIR, OPENSSL_INFO_ENGINES_DIR, OPENSSL_INFO_MODULES_DIR}) {
    const char* dir = OPENSSL_info(item);
    check(dir != nullptr && std::string_view(dir).starts_with(protectedDir),
          std::string("compiled-in folder ") + (dir ? dir : "(none)"));
  }
}

// A local stand-in for a PostgreSQL server that offers TLS: it answers the
// SSL request with 'S', completes the handshake with `server` and closes.
// True when libpq got through that handshake.
bool libpqTlsHandshake(SSL_CTX* server) {
  // The zeroed address asks for port 0 on loopback, so the system picks a free port. getsockname
  // writes that port back into `address` for the connection string.
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (listener == INVALID_SOCKET || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    check(false, "stand-in server socket");
    return false;
  }
  std::atomic<bool> handshake{false};
  std::thread peer([&] {
    const SOCKET s = ::accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) return;
    unsigned char request[8];
    int got = 0;
    // recv may return fewer bytes than asked, so it loops until 8 have arrived or the peer closes
    // or fails.
    while (got < 8) {
      const int n = ::recv(s, reinterpret_cast<char*>(request) + got, 8 - got, 0);
      if (n <= 0) break;
      got += n;
    }
    static constexpr unsigned char kSslRequest[8] = {0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f};
    // Only an exact match of the 8 bytes gets the 'S' answer. After that the socket is handed to
    // OpenSSL for the server side of the handshake.
    if (got == 8 && std::equal(request, request + 8, kSslRequest) && ::send(s, "S", 1, 0) == 1) {
      Session ssl(SSL_new(server));
      SSL_set_fd(ssl.get(), static_cast<int>(s));
      handshake = SSL_accept(ssl.get()) == 1;
    }
    ::closesocket(s);
  });
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port)) +
                               " sslmode=require connect_timeout=10 user=pyxa dbname=pyxa";
  PGconn* conn = PQconnectdb(conninfo.c_str());
  check(conn && PQstatus(conn) == CONNECTION_BAD, "the stand-in ends the connection after the handshake");
  PQfinish(conn);
  peer.join();
  ::closesocket(listener);
  return handshake;
}

void checkLibpq(SSL_CTX* server) {
  const int version = PQlibVersion();
  // The accepted range, 150000 to 159999, covers every number that a libpq 15 release reports.
  check(version >= 150000 && version < 160000, "libpq 15: " + std::to_string(version));
  check(PQisthreadsafe() == 1, "libpq thread-safe");
  const char* library = PQsslAttribute(nullptr, "library");
  check(library && std::string_view(library) == "OpenSSL", "libpq built with OpenSSL");
  // Nothing listens on port 1: the attempt fails with the system's refusal.
  for (const char* mode : {"disable", "require"}) {
    // Both modes must fail, with a message that names the host, which shows the failure came from
    // the connection attempt itself.
    const std::string conninfo = std::string("host=127.0.0.1 port=1 connect_timeout=5 sslmode=") + mode;
    PGconn* conn = PQconnectdb(conninfo.c_str());
    const std::string error = conn ? PQerrorMessage(conn) : "";
    check(conn && PQstatus(conn) == CONNECTION_BAD && error.find("127.0.0.1") != std::string::npos,
          "refused connection (" + std::string(mode) + "): " + error);
    PQfinish(conn);
  }
  check(server && libpqTlsHandshake(server), "libpq's TLS handshake with the stand-in server");
}

void checkBrotli() {
  std::string text;
  // 2000 similar lines repeat a great deal, so the packed size must come out below a quarter of
  // the input.
  for (int i = 0; i < 2000; ++i) text += "строка " + std::to_string(i) + " сменного журнала\n";
  // Sized to the encoder's worst-case bound, so the one-shot call does not run out of room.
  // packedSize goes in as the capacity and comes back as the bytes written.
  std::string packed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t packedSize = packed.size();
  const bool encoded =
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                            reinterpret_cast<const std::uint8_t*>(text.data()), &packedSize,
                            reinterpret_cast<std::uint8_t*>(packed.data())) == BROTLI_TRUE;
  check(encoded && packedSize < text.size() / 4, "brotli compresses");
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  check(decoder != nullptr, "BrotliDecoderCreateInstance");
  if (!decoder || !encoded) return;
  std::string out;
  const auto* next = reinterpret_cast<const std::uint8_t*>(packed.data());
  std::size_t available = packedSize;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Decodes through a 4096-byte chunk to exercise the streaming decoder. Each call fills what it
  // can, the used part is sizeof chunk minus `room`, and the loop goes on while more output is
  // asked for. Any other result ends the loop, and only SUCCESS with identical text passes.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t chunk[4096];
    std::uint8_t* to = chunk;
    std::size_t room = sizeof chunk;
    result = BrotliDecoderDecompressStream(decoder, &available, &next, &room, &to, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - room);
  }
  BrotliDecoderDestroyInstance(decoder);
  check(result == BROTLI_DECODER_RESULT_SUCCESS && out == text, "brotli round trip");
}

}  // namespace

// Runs every check even after failures. libpq gets a second server context built from the same
// identity, or null without a key, which checkLibpq counts as a failure. It prints one summary
// line and returns 0 only when no check failed.
int wmain() {
  WSADATA wsa;
  check(::WSAStartup(MAKEWORD(2, 2), &wsa) == 0, "WSAStartup");
  const Identity id = makeIdentity();
  check(id.key && id.cert, "key and self-signed certificate");
  if (id.key && id.cert) checkTls(id);
  checkOpenSslFolders();
  const Context server = id.key ? serverContext(id) : nullptr;
  checkLibpq(server.get());
  checkBrotli();
  writeStdout(std::string("Проверка библиотек: ") + (failures == 0 ? "пройдена" : "НЕ пройдена") + "\n");
  return failures == 0 ? 0 : 1;
}
