// The WebSocket handshake readers: the client's reading of the server's reply
// (performClientHandshake) and the server's reading of a request
// (acceptServerHandshake, parseHandshakeRequest), over an in-memory stream
// that delivers the input in one piece or cut at points the input chooses.
// Both deliveries must end the same way, the outcome must match what the
// bytes say (blank line, limit, status line), and on success exactly the
// bytes after the blank line must remain readable from the stream.
#include "common/utf8.hpp"
#include "fuzz/fuzz_support.hpp"
#include "pyxa-node/net/ws_handshake.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace pyxa::node;

constexpr const char* NAME = "ws_handshake";

// Serves `pieces` one after the other (a read never crosses into the next
// piece), then end of stream; writes are accepted and kept.
class MemoryStream : public ByteStream {
 public:
  MemoryStream(asio::io_context& io, std::vector<std::string> pieces)
      : io_(io), socket_(io), pieces_(std::move(pieces)) {}
  executor_type get_executor() override { return io_.get_executor(); }
  void shutdownSend() override {}
  void close() override { open_ = false; }
  bool isOpen() const override { return open_; }
  asio::ip::tcp::socket& lowestSocket() override { return socket_; }
  std::string written;

 protected:
  void doReadSome(asio::mutable_buffer buffer, ReadHandler handler) override {
    while (piece_ < pieces_.size() && offset_ == pieces_[piece_].size()) {
      ++piece_;
      offset_ = 0;
    }
    error_code ec;
    std::size_t n = 0;
    if (!open_) {
      ec = asio::error::operation_aborted;
    } else if (piece_ == pieces_.size()) {
      ec = asio::error::eof;
    } else {
      n = std::min(buffer.size(), pieces_[piece_].size() - offset_);
      std::memcpy(buffer.data(), pieces_[piece_].data() + offset_, n);
      offset_ += n;
    }
    asio::post(io_, asio::append(std::move(handler), ec, n));
  }
  void doWriteSome(asio::const_buffer buffer, WriteHandler handler) override {
    written.append(static_cast<const char*>(buffer.data()), buffer.size());
    asio::post(io_, asio::append(std::move(handler), error_code{}, buffer.size()));
  }

 private:
  asio::io_context& io_;
  asio::ip::tcp::socket socket_;
  std::vector<std::string> pieces_;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
  bool open_ = true;
};

// Everything the stream still gives after the handshake, until its end.
asio::awaitable<std::string> drain(ByteStream& stream) {
  std::string out;
  char chunk[512];
  for (;;) {
    auto [ec, n] = co_await stream.readSome(asio::buffer(chunk));
    if (ec) co_return out;
    out.append(chunk, n);
  }
}

template <class T>
T runOnLoop(asio::io_context& io, asio::awaitable<T> task) {
  T value{};
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    value = std::move(v);
    done = true;
  });
  io.run();
  io.restart();
  PYXA_FUZZ_CHECK(NAME, done);
  return value;
}

struct ClientRun {
  ClientHandshakeResult result;
  std::string after;  // what the stream still gave after an accepted reply
};

ClientRun clientRun(std::vector<std::string> pieces) {
  asio::io_context io;
  MemoryStream stream(io, std::move(pieces));
  auto task = [&]() -> asio::awaitable<ClientRun> {
    ClientRun run;
    run.result = co_await performClientHandshake(stream, "node.example.test:8443", "/wss/control");
    if (run.result.outcome == ClientHandshakeResult::Outcome::accepted) run.after = co_await drain(stream);
    co_return run;
  };
  ClientRun run = runOnLoop(io, task());
  PYXA_FUZZ_CHECK(NAME, stream.written.starts_with("GET /wss/control HTTP/1.1\r\n"));
  return run;
}

struct ServerRun {
  error_code error;
  std::string target;
  std::string written;
  std::string after;
};

ServerRun serverRun(std::vector<std::string> pieces) {
  asio::io_context io;
  MemoryStream stream(io, std::move(pieces));
  auto task = [&]() -> asio::awaitable<ServerRun> {
    ServerRun run;
    ServerHandshakeResult result = co_await acceptServerHandshake(stream);
    run.error = result.error;
    run.target = result.request.target;
    if (!run.error) run.after = co_await drain(stream);
    co_return run;
  };
  ServerRun run = runOnLoop(io, task());
  run.written = std::move(stream.written);
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pyxa::fuzz::Input input(data, size);
  const pyxa::fuzz::Delivery delivery = pyxa::fuzz::cutRest(input);
  const std::string& bytes = delivery.whole;
  const std::vector<std::string> whole{bytes};
  const std::vector<std::string>& split = delivery.pieces;

  // What the bytes say: the head ends at the first blank line, which must
  // come within MAX_HANDSHAKE_BYTES.
  const std::size_t blank = bytes.find("\r\n\r\n");
  const bool headComplete = blank != std::string::npos && blank <= MAX_HANDSHAKE_BYTES;
  const std::string head = headComplete ? bytes.substr(0, blank) : std::string();
  const std::string after = headComplete ? bytes.substr(blank + 4) : std::string();

  const ClientRun clientWhole = clientRun(whole);
  const ClientRun clientSplit = clientRun(split);
  for (const ClientRun* run : {&clientWhole, &clientSplit}) {
    using Outcome = ClientHandshakeResult::Outcome;
    if (!headComplete) {
      PYXA_FUZZ_CHECK(NAME, run->result.outcome == Outcome::failed);
      const bool tooLong = blank != std::string::npos || bytes.size() > MAX_HANDSHAKE_BYTES;
      PYXA_FUZZ_CHECK(NAME, run->result.error == (tooLong ? error_code(asio::error::message_size)
                                                         : error_code(asio::error::eof)));
      continue;
    }
    PYXA_FUZZ_CHECK(NAME, !run->result.error);
    PYXA_FUZZ_CHECK(NAME, run->result.outcome ==
                              (head.starts_with("HTTP/1.1 101") ? Outcome::accepted : Outcome::rejected));
    PYXA_FUZZ_CHECK(NAME, run->result.firstLine == pyxa::utf8::text(head.substr(0, head.find("\r\n"))));
    if (run->result.outcome == Outcome::accepted) PYXA_FUZZ_CHECK(NAME, run->after == after);
  }

  const ServerRun serverWhole = serverRun(whole);
  const ServerRun serverSplit = serverRun(split);
  PYXA_FUZZ_CHECK(NAME, serverWhole.error == serverSplit.error && serverWhole.target == serverSplit.target &&
                            serverWhole.written == serverSplit.written && serverWhole.after == serverSplit.after);
  if (headComplete) {
    const auto request = parseHandshakeRequest(head);
    const bool upgrade = request && request->isWebSocketUpgrade();
    PYXA_FUZZ_CHECK(NAME, !serverWhole.error == upgrade);
    if (upgrade) {
      PYXA_FUZZ_CHECK(NAME, serverWhole.target == request->target && serverWhole.after == after);
      PYXA_FUZZ_CHECK(NAME, serverWhole.written ==
                                buildHandshakeResponse(computeAcceptKey(*request->header("Sec-WebSocket-Key"))));
    } else {
      PYXA_FUZZ_CHECK(NAME, serverWhole.written.starts_with("HTTP/1.1 400 "));
    }
  }
  // The request parser on its own, over the raw input: header names never
  // hold blanks, and lookups find what the list holds.
  if (const auto request = parseHandshakeRequest(bytes)) {
    PYXA_FUZZ_CHECK(NAME, request->version.starts_with("HTTP/") && !request->method.empty());
    for (const auto& [name, value] : request->headers) {
      PYXA_FUZZ_CHECK(NAME, !name.empty() && name.find_first_of(" \t") == std::string::npos);
      PYXA_FUZZ_CHECK(NAME, request->header(name).has_value());
    }
  }
  return 0;
}
