/*
 * Helpers for driving a running pyxa-shift server from outside: HTTP requests over plain TCP or
 * TLS through Beast, a TLS connection kept open across requests, and a child process with its own
 * environment and log files. ShiftProcess holds the child's pid, its exit code (unknown while
 * negative) and a temporary directory with out.log and err.log. A test starts it, calls
 * waitListening, sends requests and then calls stop; the destructor kills a child still running.
 * Further helpers make certificates and compressed bodies and count text.
 */
#include "tests/pyxa-shift/shift_harness.hpp"

#include "common/ascii.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/test_env.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <zlib.h>
#include <stdexcept>
#include <thread>

// The process environment, which ShiftProcess copies into the child's environment.
extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

namespace pyxa::test {

namespace {


// Host is set first, so an entry in headers can replace it. prepare_payload sets Content-Length.
// It also runs for an empty POST so that POST sends a length of 0, while a GET without a body
// carries no length header.
http::request<http::string_body> makeRequest(const std::string& method, const std::string& target,
                                             const std::string& body,
                                             const std::vector<std::pair<std::string, std::string>>& headers) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  if (!body.empty() || method == "POST") req.prepare_payload();
  return req;
}

// Write and read errors come back as their message in error. The 64 MiB limit raises the parser's
// default. For HEAD the parser must skip the body that the length header announces but never
// arrives. Header names are stored lowercase, and a repeated header keeps its last value.
template <class Stream>
HttpResult exchange(Stream& stream, beast::flat_buffer& buffer, http::request<http::string_body>& req) {
  HttpResult result;
  beast::error_code ec;
  http::write(stream, req, ec);
  if (ec) {
    result.error = ec.message();
    return result;
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  if (req.method() == http::verb::head) parser.skip(true);
  http::read(stream, buffer, parser, ec);
  if (ec) {
    result.error = ec.message();
    return result;
  }
  auto& res = parser.get();
  result.status = static_cast<int>(res.result_int());
  result.body = res.body();
  for (const auto& field : res) result.headers[lowerAscii(std::string(field.name_string()))] = std::string(field.value());
  return result;
}

// Certificate checking is off so that the self-signed certificate from makeTestCertificates is
// accepted.
asio::ssl::context clientContext() {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  return ctx;
}

}  // namespace

// Each call uses a fresh io_context and connection. A failed connect or handshake returns status 0
// with the message, and the connection closes when the stream leaves scope.
HttpResult httpRequest(int port, bool tls, const std::string& method, const std::string& target,
                       const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context io;
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  auto req = makeRequest(method, target, body, headers);
  beast::flat_buffer buffer;
  beast::error_code ec;
  if (!tls) {
    beast::tcp_stream stream(io);
    stream.connect(endpoint, ec);
    if (ec) return HttpResult{0, {}, {}, ec.message()};
    return exchange(stream, buffer, req);
  }
  auto ctx = clientContext();
  beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
  beast::get_lowest_layer(stream).connect(endpoint, ec);
  if (ec) return HttpResult{0, {}, {}, ec.message()};
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return HttpResult{0, {}, {}, ec.message()};
  return exchange(stream, buffer, req);
}

// Members are built in declaration order, so io and ctx exist before stream is constructed from
// them.
struct ShiftConnection::Impl {
  asio::io_context io;
  asio::ssl::context ctx = clientContext();
  beast::ssl_stream<beast::tcp_stream> stream{io, ctx};
  beast::flat_buffer buffer;
};

// Unlike httpRequest, a failed connect or handshake here throws.
ShiftConnection::ShiftConnection(int port) : impl_(new Impl) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  beast::get_lowest_layer(impl_->stream).connect(endpoint);
  impl_->stream.handshake(asio::ssl::stream_base::client);
}

ShiftConnection::~ShiftConnection() { delete impl_; }

// All requests share one stream and buffer, so bytes read past one response stay for the next.
HttpResult ShiftConnection::request(const std::string& method, const std::string& target, const std::string& body,
                                    const std::vector<std::pair<std::string, std::string>>& headers) {
  auto req = makeRequest(method, target, body, headers);
  return exchange(impl_->stream, impl_->buffer, req);
}

// The child gets the parent's environment minus every PYXASHIFT_ variable, plus env. The config
// path is its only argument and is left out when empty. stdin reads /dev/null, and stdout and
// stderr go to the two logs. envText and the argument strings must outlive posix_spawn, because
// envp and argv point into them.
ShiftProcess::ShiftProcess(const fs::path& configFile, std::vector<std::pair<std::string, std::string>> env,
                           fs::path program) {
  if (program.empty()) program = binDir() / "pyxa-shift";
  char pattern[] = "/tmp/pyxa-shift-proc-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;

  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("PYXASHIFT_", 0) == 0) continue;  // only what the test sets
    envText.push_back(entry);
  }
  for (auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string programText = program.string();
  std::string configText = configFile.string();
  std::vector<char*> argv{programText.data()};
  if (!configText.empty()) argv.push_back(configText.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&pid_, programText.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + programText);
}

// A child whose exit was never collected is killed and reaped. The log directory is then removed,
// with errors ignored.
ShiftProcess::~ShiftProcess() {
  if (pid_ > 0 && exitCode_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Polls every 20 ms for the listening line in out.log. Once the child has exited, its code is
// recorded, with a signal given as 128 plus its number (SIGTERM gives 143). The log is then
// checked once more, since the line may have been written before the exit.
bool ShiftProcess::waitListening(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find("Pyxa Shift: http") != std::string::npos) return true;
    if (exitCode_ >= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return out().find("Pyxa Shift: http") != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Returns an already recorded code at once. On timeout it returns -1, which leaves the child for
// the destructor to kill.
int ShiftProcess::waitExit(std::chrono::milliseconds limit) {
  if (exitCode_ >= 0) return exitCode_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitCode_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Sends SIGTERM, then waits up to 15 s for the exit.
int ShiftProcess::stop() {
  if (exitCode_ >= 0) return exitCode_;
  kill(pid_, SIGTERM);
  return waitExit(std::chrono::seconds(15));
}

std::string ShiftProcess::out() const { return fs::exists(dir_ / "out.log") ? readFile(dir_ / "out.log") : ""; }
std::string ShiftProcess::err() const { return fs::exists(dir_ / "err.log") ? readFile(dir_ / "err.log") : ""; }

void makeTestCertificates(const fs::path& dir, const std::string& pfxPassphrase) {
  int status = 0;
  std::string d = dir.string();
  std::string out = runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                                   d + "/key.pem' -out '" + d + "/cert.pem' -subj /CN=127.0.0.1 -days 2",
                               status);
  if (status != 0) throw std::runtime_error("openssl req failed: " + out);
  out = runCommand("openssl pkcs12 -export -inkey '" + d + "/key.pem' -in '" + d + "/cert.pem' -out '" + d +
                       "/cert.pfx' -passout pass:" + pfxPassphrase,
                   status);
  if (status != 0) throw std::runtime_error("openssl pkcs12 failed: " + out);
}

// windowBits picks zlib's wrapper: 31 writes gzip and 15 writes zlib-wrapped deflate. The output
// buffer is deflateBound plus spare room, so a single Z_FINISH call completes the stream.
std::string deflateText(const std::string& text, int windowBits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Counts non-overlapping matches by resuming the search after each one, so "aaaa" holds "aa"
// twice. An empty needle counts 0.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  if (needle.empty()) return 0;
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

}  // namespace pyxa::test
