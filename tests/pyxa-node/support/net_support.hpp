// Real peers for the node agent's network tests: child processes (the Python
// WebSocket peer, tinyproxy), TLS material made at test time, a TLS-to-TCP
// relay, connected socket pairs and helpers to drive the one event loop.
#pragma once

#include "pyxa-node/net/byte_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pyxa::test {

using namespace std::chrono_literals;

// A child process whose standard output is read line by line. Standard error
// goes to `stderrFile` (or is dropped). Killed (SIGTERM, then SIGKILL) when
// the object goes.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& stderrFile = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of output without its line break; nullopt at the end of
  // output or when `timeout` passes first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  void kill();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// The Python WebSocket peer (tests/pyxa-node/peers/ws_peer.py), which prints
// one JSON object per observation and {"done": true} at its end.
class PythonWsPeer {
 public:
  // `server <scenario>`: the peer listens; port() is known once constructed.
  static std::unique_ptr<PythonWsPeer> server(const std::string& scenario);
  // `client <url> <scenario>`.
  static std::unique_ptr<PythonWsPeer> client(const std::string& url, const std::string& scenario);

  int port() const { return port_; }
  // Every observation up to {"done": true} (the port line excluded); waits at
  // most `timeout` in all. Throws when the peer stops without "done".
  std::vector<boost::json::object> results(std::chrono::milliseconds timeout = 30s);
  // The first result holding `key`, or null.
  static const boost::json::value* find(const std::vector<boost::json::object>& results, const std::string& key);

 private:
  explicit PythonWsPeer(const std::vector<std::string>& args);
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

// A CA and one server certificate it signed, made with OpenSSL at test time.
struct TestPki {
  std::string caPem;
  std::string certPem;  // the server's certificate
  std::string keyPem;   // its private key
};
// `names`: DNS names and IP addresses for the certificate's subjectAltName.
TestPki makePki(const std::vector<std::string>& names);
// A TLS server context serving `pki`'s certificate. When `serverNames` is
// given, each handshake appends the name the client sent (SNI), or "" for none.
std::unique_ptr<boost::asio::ssl::context> serverContext(const TestPki& pki,
                                                         std::vector<std::string>* serverNames = nullptr);

// Two connected TCP sockets on 127.0.0.1 on `io`.
struct SocketPair {
  boost::asio::ip::tcp::socket a;
  boost::asio::ip::tcp::socket b;
};
SocketPair makeSocketPair(boost::asio::io_context& io);

// A listener on 127.0.0.1 that runs `serve` for each accepted connection.
// Stopped (listener closed, no new connections) when the object goes.
class TestServer {
 public:
  using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
  TestServer(boost::asio::io_context& io, Serve serve);
  ~TestServer();
  int port() const { return port_; }
  int accepted() const { return *accepted_; }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<int> accepted_ = std::make_shared<int>(0);
  int port_ = 0;
};

// A peer that reads one request up to its blank line (kept in request()),
// writes `reply` piece by piece with a short pause between pieces, then
// `later` after 50 ms, then closes (closeAfter) or holds the connection.
struct Script {
  std::vector<std::string> reply;
  std::string later;
  bool closeAfter = false;
};
class ScriptedServer {
 public:
  ScriptedServer(boost::asio::io_context& io, Script script);
  int port() const { return server_.port(); }
  const std::string& request() const { return request_; }

 private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  Script script_;
  std::string request_;
  TestServer server_;
};

// Waits `d` on the coroutine's executor.
boost::asio::awaitable<void> sleepFor(std::chrono::milliseconds d);
// Reads until `count` bytes came or the stream ends.
boost::asio::awaitable<std::string> readBytes(pyxa::node::ByteStream& stream, std::size_t count);

// A TLS terminator: accepts TLS on its own port with `context` and relays the
// plain bytes to 127.0.0.1:`targetPort` (as a TLS front of a plain proxy).
std::unique_ptr<TestServer> makeTlsRelay(boost::asio::io_context& io, boost::asio::ssl::context& context,
                                         int targetPort);

// A tinyproxy of its own on a free port, with Basic authorisation when
// `user` is not empty. Output goes to proxy.log in a temp folder.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& user = {}, const std::string& password = {});
  ~Tinyproxy();
  int port() const { return port_; }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Runs `io` until `done()` holds or `timeout` passes; returns done().
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);

// Runs the coroutine on `io` to its end and returns its value; throws when it
// threw or did not finish within `timeout`.
template <class T>
T runAwaitable(boost::asio::io_context& io, boost::asio::awaitable<T> task, std::chrono::milliseconds timeout = 20s) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    finished = true;
  });
  if (!runUntil(io, [&] { return finished; }, timeout)) throw std::runtime_error("coroutine did not finish in time");
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace pyxa::test
