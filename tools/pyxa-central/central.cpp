#include "tools/pyxa-central/central.hpp"

#include "pyxa-node/net/byte_stream.hpp"
#include "pyxa-node/net/ws_connection.hpp"
#include "pyxa-node/net/ws_handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/escaped.hpp"
#include "common/json_text.hpp"
#include "common/random.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;

namespace pyxa::central {

namespace {

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Throwing UsageError reports an unreadable file the same way as a bad option.
  if (!in) throw UsageError("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Strips spaces, tabs, CR and LF from both ends, so a secret file holding "abc\n" gives "abc".
// All-blank text gives an empty string.
std::string trimmed(std::string text) {
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

int portValue(const std::string& text) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // Rejects empty text, trailing characters ("80x"), negatives and values above 65535. 0 passes
  // and means any free port.
  if (text.empty() || *end != '\0' || v < 0 || v > 65535) throw UsageError("bad port: " + text);
  return static_cast<int>(v);
}

void applyConfigFile(CentralConfig& config, const std::string& path) {
  boost::system::error_code ec;
  json::value parsed = json_text::parse(readWhole(path), ec);
  if (ec || !parsed.is_object()) throw UsageError(path + ": not a JSON object");
  const json::object& o = parsed.as_object();
  // A missing key, or one of the wrong type, is skipped and leaves the earlier value in place.
  auto text = [&](const char* key, std::string& out) {
    if (const json::value* v = o.if_contains(key); v && v->is_string()) out = std::string(v->get_string());
  };
  auto port = [&](const char* key, int& out) {
    // Only JSON integers count, so 4000.0 or "4000" is ignored.
    if (const json::value* v = o.if_contains(key); v && v->is_int64()) out = static_cast<int>(v->get_int64());
  };
  text("listenHost", config.listenHost);
  port("controlPort", config.controlPort);
  port("dataPort", config.dataPort);
  text("nodeSecret", config.nodeSecret);
  text("factoryCode", config.factoryCode);
  // Copied whatever its JSON type, including null.
  if (const json::value* v = o.if_contains("forceShiftUntil")) config.forceShiftUntil = *v;
  if (const json::value* tls = o.if_contains("tls"); tls && tls->is_object()) {
    const json::object& t = tls->as_object();
    if (const json::value* v = t.if_contains("certPath"); v && v->is_string()) config.tlsCertPath = v->get_string();
    if (const json::value* v = t.if_contains("keyPath"); v && v->is_string()) config.tlsKeyPath = v->get_string();
  }
}

}  // namespace

CentralConfig parseCommandLine(int argc, char** argv) {
  CentralConfig config;
  // The environment is read first, so --secret-file or a config file given later overrides it.
  // Among the options, the last one wins.
  if (const char* env = std::getenv("PYXA_CENTRAL_SECRET"); env && *env) config.nodeSecret = env;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument by advancing i, and throws when the option is the last word.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--config") applyConfigFile(config, value());
    else if (arg == "--listen-host") config.listenHost = value();
    else if (arg == "--control-port") config.controlPort = portValue(value());
    else if (arg == "--data-port") config.dataPort = portValue(value());
    else if (arg == "--factory-code") config.factoryCode = value();
    else if (arg == "--secret-file") config.nodeSecret = trimmed(readWhole(value()));
    else if (arg == "--tls-cert") config.tlsCertPath = value();
    else if (arg == "--tls-key") config.tlsKeyPath = value();
    else throw UsageError("unknown option " + arg);
  }
  // Checked only after every source has been applied.
  if (config.nodeSecret.empty())
    throw UsageError("no node secret: give it in the config file (nodeSecret), --secret-file or PYXA_CENTRAL_SECRET");
  return config;
}

// One per bound port; routes lets several sides share it, each under its own path.
struct Central::Listener {
  struct Route {
    std::string side, path;
    ConnectionHandler onConnection;
  };
  explicit Listener(asio::any_io_executor ex) : acceptor(ex) {}
  int port = 0;  // as asked; 0 for any free port, never shared
  tcp::acceptor acceptor;
  std::vector<Route> routes;
  // The sides' names for a report: "control", or "control/data" on a shared port.
  std::string sides() const {
    std::string names;
    for (const auto& route : routes) names += (names.empty() ? "" : "/") + route.side;
    return names;
  }
};

Central::Central(asio::any_io_executor executor, CentralConfig config)
    : executor_(executor), config_(std::move(config)), forceShiftUntil_(config_.forceShiftUntil) {
  // TLS needs both paths; with only one, the sides speak plain WebSocket. A file that fails to
  // load makes the constructor throw.
  if (!config_.tlsCertPath.empty() && !config_.tlsKeyPath.empty()) {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls_->use_certificate_chain_file(config_.tlsCertPath);
    tls_->use_private_key_file(config_.tlsKeyPath, asio::ssl::context::pem);
  }
}

// Closing the acceptors lets their accept loops see a closed acceptor and end.
Central::~Central() { stopListening(); }

std::function<void(std::exception_ptr)> Central::escaped() const {
  return reportEscaped([this](const std::string& what) { say("coroutine failed: " + what); });
}

void Central::say(std::string_view line) const {
  std::string text(line);
  const std::string& secret = config_.nodeSecret;
  // pos skips past the inserted "***" so the search resumes after it: secret "s3" turns "as3s3"
  // into "a******". The empty check stops an empty secret from matching everywhere without end.
  for (std::size_t pos = 0; !secret.empty() && (pos = text.find(secret, pos)) != std::string::npos;) {
    text.replace(pos, secret.size(), "***");
    pos += 3;
  }
  // endl flushes each line at once.
  std::cout << "pyxa-central: " << text << std::endl;
}

std::string Central::issueDataToken() {
  std::string token = pyxa::random::randomToken(32);
  tokens_.insert(token);
  return token;
}

int Central::listen(std::string_view sideName, int port, std::string_view path, ConnectionHandler onConnection) {
  std::shared_ptr<Listener> listener;
  // Port 0 never matches, so each such call gets its own listener on a fresh port.
  for (const auto& open : listeners_)
    if (port != 0 && open->port == port) listener = open;
  // Computed before the new route is added, so it names only the sides already there.
  const std::string beside = listener ? " beside " + listener->sides() : "";
  if (!listener) {
    listener = std::make_shared<Listener>(executor_);
    listener->port = port;
    // An unparsable host or a port in use throws from here.
    tcp::endpoint endpoint(asio::ip::make_address(config_.listenHost), static_cast<unsigned short>(port));
    listener->acceptor.open(endpoint.protocol());
    // reuse_address lets a restart bind a port whose old connections are still in TIME_WAIT.
    listener->acceptor.set_option(tcp::acceptor::reuse_address(true));
    listener->acceptor.bind(endpoint);
    listener->acceptor.listen();
    listeners_.push_back(listener);
    // The accept loop holds its own shared_ptr, so the listener lives on after listeners_ is
    // cleared.
    asio::co_spawn(executor_, acceptLoop(listener), escaped());
  }
  listener->routes.push_back(Listener::Route{std::string(sideName), std::string(path), std::move(onConnection)});
  // Asking for port 0 still reports the port the system actually chose.
  const int bound = listener->acceptor.local_endpoint().port();
  say(std::string(sideName) + " listening on " + config_.listenHost + ":" + std::to_string(bound) +
      (tls_ ? " (TLS)" : "") + beside);
  return bound;
}

// Coroutines take their inputs as parameters (copied into the frame), never
// through lambda captures, which would dangle once the lambda is gone.
asio::awaitable<void> Central::acceptLoop(std::shared_ptr<Listener> listener) {
  for (;;) {
    auto [ec, socket] = co_await listener->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Once stopListening has closed the acceptor, the loop ends; any other accept error is
      // retried.
      if (!listener->acceptor.is_open()) co_return;
      continue;
    }
    boost::system::error_code peerError;
    const auto remote = socket.remote_endpoint(peerError);
    // When the peer's address cannot be read, the connection is reported from "?".
    std::string peer = peerError ? "?" : remote.address().to_string() + ":" + std::to_string(remote.port());
    // Each connection gets its own coroutine, so a slow handshake never holds up accepting.
    asio::co_spawn(executor_, serve(std::move(socket), std::move(peer), listener), escaped());
  }
}

asio::awaitable<void> Central::serve(tcp::socket socket, std::string peer, std::shared_ptr<Listener> listener) {
  using pyxa::node::WebSocketConnection;
  auto stream = pyxa::node::makeTcpStream(std::move(socket));
  if (tls_) {
    // Awaitables are made in statements of their own: no temporaries live inside a co_await expression.
    auto handshaking = pyxa::node::tlsServerHandshake(std::move(stream), *tls_);
    auto [tlsError, tlsStream] = co_await std::move(handshaking);
    if (tlsError) {
      say("TLS handshake from " + peer + " failed: " + tlsError.message());
      co_return;
    }
    // From here on, reads and writes go through the TLS stream.
    stream = std::move(tlsStream);
  }
  auto upgrading = pyxa::node::acceptServerHandshake(*stream);
  auto handshake = co_await std::move(upgrading);
  if (handshake.error) {
    say(listener->sides() + ": refused a connection from " + peer + " (no WebSocket upgrade)");
    stream->close();
    co_return;
  }
  WebSocketConnection::Options options;
  options.keepPeerCloseReason = true;  // reported with the close code
  auto conn = WebSocketConnection::make(std::move(stream), WebSocketConnection::Role::server, options);
  for (const auto& route : listener->routes) {
    // The request target must equal the path exactly, and routes are tried in the order listen
    // added them.
    if (handshake.request.target == route.path) {
      // The handler receives the connection unstarted and must start it, as attach does.
      route.onConnection(std::move(conn), std::move(peer));
      co_return;
    }
  }
  say(listener->sides() + ": connection from " + peer + " to unknown path " + handshake.request.target);
  // Starting the connection lets the close frame go out through its usual sending path.
  conn->start();
  conn->close(1008, "unknown path");
}

void Central::attach(const std::shared_ptr<pyxa::node::WebSocketConnection>& conn, std::string label,
                     const std::string& peer, std::function<void(std::string)> onMessage,
                     std::function<void()> onClosed) {
  pyxa::node::WebSocketConnection::Handlers handlers;
  handlers.onMessage = [onMessage = std::move(onMessage)](std::string data, bool) { onMessage(std::move(data)); };
  // The lambdas copy label and capture this, so Central must outlive every connection it attaches.
  handlers.onClose = [this, label, onClosed = std::move(onClosed)](int code, std::string reason) {
    say(label + " closed " + std::to_string(code) + (reason.empty() ? "" : " " + reason));
    onClosed();
  };
  handlers.onError = [this, label](std::string message) { say(label + " error: " + message); };
  // Handlers are set before start, so no message or close arrives without them.
  conn->setHandlers(std::move(handlers));
  say(label + " connected from " + peer);
  conn->start();
}

std::optional<json::object> Central::parseFrame(std::string_view label, const std::string& text) const {
  boost::system::error_code ec;
  json::value parsed = json_text::parse(text, ec);
  if (!ec && parsed.is_object()) {
    const json::value* type = parsed.as_object().if_contains("type");
    if (type && type->is_string()) return std::move(parsed.as_object());
  }
  // Only the size is reported, never the text, so a malformed message's content is not printed.
  notAFrame(label, text.size());
  return std::nullopt;
}

void Central::notAFrame(std::string_view label, std::size_t bytes) const {
  say(std::string(label) + " received a message that is not a frame (" + std::to_string(bytes) + " bytes)");
}

void Central::stopListening() {
  for (auto& l : listeners_) {
    boost::system::error_code ec;
    // Close errors are ignored. Clearing the list makes a second call, such as from the
    // destructor, do nothing.
    l->acceptor.close(ec);
  }
  listeners_.clear();
}

void NodeSide::start() {
  central_.listen(name_, port(), path_, [this](std::shared_ptr<node::WebSocketConnection> conn, std::string peer) {
    // Numbers start at 1 and are never reused, so labels stay unique for the whole run.
    const int id = nextId_++;
    // A new node starts unidentified and leaves nodes_ when its close handler runs.
    nodes_[id] = Node{conn, peer, false};
    central_.attach(conn, label(id), peer, [this, id](std::string text) { onFrame(id, std::move(text)); },
                    [this, id] { nodes_.erase(id); });
  });
}

void NodeSide::stop() {
  auto open = std::move(nodes_);  // closing emits onClosed, which erases from nodes_
  // After the move, clear() puts the map in a defined empty state.
  nodes_.clear();
  for (auto& [id, node] : open) node.conn->close(1001, "central stop");
}

bool NodeSide::connectionCommand(std::string_view verb, std::string_view rest) {
  if (verb == "send") {
    // Sent to every connection, identified or not, and the count is reported.
    central_.say(name_ + ": sent to " + std::to_string(broadcast(std::string(rest), false)) + " connection(s)");
  } else if (verb == "drop") {
    auto open = nodes_;  // aborting emits onClosed, which erases from nodes_
    for (auto& [id, node] : open) node.conn->abort();
  } else if (verb == "status") {
    int identified = 0;
    for (auto& [id, node] : nodes_) identified += node.identified ? 1 : 0;
    central_.say(name_ + ": " + std::to_string(nodes_.size()) + " connection(s), " + std::to_string(identified) +
                 " identified");
  } else {
    return false;
  }
  return true;
}

// Counts only the connections it sent to.
int NodeSide::broadcast(const std::string& text, bool identifiedOnly) {
  int count = 0;
  for (auto& [id, node] : nodes_) {
    if (identifiedOnly && !node.identified) continue;
    node.conn->send(text);
    ++count;
  }
  return count;
}

}  // namespace pyxa::central
