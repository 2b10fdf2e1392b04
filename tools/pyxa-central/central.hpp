// pyxa-central: a stand-in for the two central servers (control and data).
// What its sides share: the configuration, the tokens issued to nodes, the
// maintenance window, and the one output stream where everything is reported.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace pyxa::node {
class WebSocketConnection;
}

namespace pyxa::central {

struct CentralConfig {
  std::string listenHost = "127.0.0.1";
  int controlPort = 4000;          // 0: any free port (the chosen one is reported)
  int dataPort = 3000;
  std::string nodeSecret;          // the one node secret whose hello is accepted
  std::string factoryCode = "TEST";
  boost::json::value forceShiftUntil;  // the maintenance window sent in acks; null for none
  std::string tlsCertPath;         // both set: the sides speak TLS (wss://)
  std::string tlsKeyPath;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the command line: [--config file.json] [--listen-host H]
// [--control-port N] [--data-port N] [--factory-code C] [--secret-file F]
// [--tls-cert F --tls-key F]. The secret comes from the config file, the
// secret file or the environment variable PYXA_CENTRAL_SECRET, never from
// the command line, so it does not show in process lists.
CentralConfig parseCommandLine(int argc, char** argv);

// Shared by the sides; touched on the event loop only.
class Central {
 public:
  Central(boost::asio::any_io_executor executor, CentralConfig config);
  ~Central();

  boost::asio::any_io_executor executor() const { return executor_; }
  const CentralConfig& config() const { return config_; }

  // One line on standard output, "pyxa-central: " in front, flushed at once.
  // The node secret is masked in anything reported.
  void say(std::string_view line) const;
  // The completion handler of every coroutine the stand-in starts: what escapes one is said.
  std::function<void(std::exception_ptr)> escaped() const;

  // A new data token for a node whose hello was accepted.
  std::string issueDataToken();
  bool isIssuedToken(std::string_view token) const { return tokens_.count(std::string(token)) != 0; }

  // The maintenance window sent in acks and control_state frames.
  const boost::json::value& forceShiftUntil() const { return forceShiftUntil_; }
  void setForceShiftUntil(boost::json::value window) { forceShiftUntil_ = std::move(window); }

  // TLS server context when both TLS files are configured, else null.
  boost::asio::ssl::context* tlsContext() const { return tls_.get(); }

  // The frame in a message: a JSON object with a text `type`. Anything else
  // is reported as "<label> received a message that is not a frame".
  // Wires an upgraded connection: each message to `onMessage`; its close
  // ("<label> closed <code> [reason]") and errors reported, then `onClosed`;
  // reports "<label> connected from <peer>" and starts reading.
  void attach(const std::shared_ptr<pyxa::node::WebSocketConnection>& conn, std::string label, const std::string& peer,
              std::function<void(std::string)> onMessage, std::function<void()> onClosed);
  std::optional<boost::json::object> parseFrame(std::string_view label, const std::string& text) const;
  // The line for a message that is not a frame.
  void notAFrame(std::string_view label, std::size_t bytes) const;

  // Accepts WebSocket connections on `port` (after TLS when configured) and
  // hands each upgraded connection whose request names `path` to
  // `onConnection`, not started yet; returns the port actually bound. Sides
  // given the same non-zero port share one listener, each with its own path,
  // as central servers behind one address do. A request that is no upgrade or
  // names a path no side serves is refused (the latter closed with 1008) and
  // reported as "<side>: ...". Throws on bind failure.
  using ConnectionHandler =
      std::function<void(std::shared_ptr<pyxa::node::WebSocketConnection>, std::string peer)>;
  int listen(std::string_view sideName, int port, std::string_view path, ConnectionHandler onConnection);
  void stopListening();

 private:
  struct Listener;
  boost::asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> listener);
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, std::string peer,
                                     std::shared_ptr<Listener> listener);
  boost::asio::any_io_executor executor_;
  CentralConfig config_;
  std::set<std::string> tokens_;
  boost::json::value forceShiftUntil_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::vector<std::shared_ptr<Listener>> listeners_;
};

// One side of the stand-in (control or data), driven by commands.
class Side {
 public:
  virtual ~Side() = default;
  // The first word of this side's commands ("control", "data").
  virtual std::string_view name() const = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Runs one command (the line after the side's name); false when unknown.
  virtual bool command(std::string_view verb, std::string_view rest) = 0;
};

// A side whose endpoint node agents connect to over WebSocket: it listens on
// its port, upgrades each connection on its path, numbers the connections
// ("<side> #<n>") and hands every message to onFrame.
class NodeSide : public Side {
 public:
  NodeSide(Central& central, std::string_view sideName, std::string_view path)
      : central_(central), name_(sideName), path_(path) {}
  std::string_view name() const override { return name_; }
  void start() override;
  // Closes every connection with 1001.
  void stop() override;

 protected:
  struct Node {
    std::shared_ptr<pyxa::node::WebSocketConnection> conn;
    std::string peer;
    bool identified = false;  // its hello was accepted
  };
  virtual int port() const = 0;
  virtual void onFrame(int id, std::string text) = 0;
  // Sends `text` to every identified node (or every connected one); returns how many.
  int broadcast(const std::string& text, bool identifiedOnly = true);
  std::string label(int id) const { return name_ + " #" + std::to_string(id); }
  // The commands both sides take: "send <text>" (verbatim to every
  // connection), "drop" (cut without a close frame), "status". False when
  // `verb` is none of them.
  bool connectionCommand(std::string_view verb, std::string_view rest);

  Central& central_;
  std::map<int, Node> nodes_;  // open connections by number

 private:
  std::string name_, path_;
  int nextId_ = 1;
};

}  // namespace pyxa::central
