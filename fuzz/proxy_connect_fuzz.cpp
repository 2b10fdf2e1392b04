// The reading of a proxy's reply to CONNECT, through connectOutbound against
// a stand-in proxy on the loopback interface that answers with the input, in
// one write or cut into pieces at points the input chooses. Both deliveries
// must end with the same message; on success exactly the bytes after the
// reply's blank line must come out of the returned stream.
#include "fuzz/fuzz_support.hpp"
#include "pyxa-node/net/outbound_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace pyxa::node;

constexpr const char* NAME = "proxy_connect";
constexpr auto use = asio::as_tuple(asio::use_awaitable);

struct Loop {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

Loop& loop() {
  static Loop* instance = new Loop;  // kept for the whole run
  return *instance;
}

// The stand-in proxy: takes the CONNECT request, answers with `pieces` in
// separate writes, ends its side and waits for the client to go.
asio::awaitable<void> serveOnce(tcp::acceptor& acceptor, std::vector<std::string> pieces) {
  auto [acceptError, socket] = co_await acceptor.async_accept(use);
  if (acceptError) co_return;
  socket.set_option(tcp::no_delay(true));
  std::string request;
  auto [readError, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", use);
  if (readError) co_return;
  PYXA_FUZZ_CHECK(NAME, request.starts_with("CONNECT target.example.test:443 HTTP/1.1\r\n"));
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(piece), use);
    if (writeError) co_return;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  char sink[256];
  for (;;) {
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(sink), use);
    if (ec) break;
  }
}

struct Attempt {
  std::string error;
  std::string tunnel;  // what the stream gave after a successful CONNECT
};

Attempt attempt(std::vector<std::string> pieces) {
  Loop& l = loop();
  asio::co_spawn(l.io, serveOnce(l.acceptor, std::move(pieces)), asio::detached);
  OutboundOptions options;
  options.host = "target.example.test";
  options.port = 443;
  options.proxy.host = "127.0.0.1";
  options.proxy.port = l.acceptor.local_endpoint().port();
  auto task = [options]() -> asio::awaitable<Attempt> {
    Attempt out;
    OutboundResult result = co_await connectOutbound(options);
    if (!result) {
      out.error = result.error;
      co_return out;
    }
    char chunk[512];
    for (;;) {
      auto [ec, n] = co_await result.stream->readSome(asio::buffer(chunk));
      if (ec) break;
      out.tunnel.append(chunk, n);
    }
    result.stream->close();
    co_return out;
  };
  Attempt out;
  bool done = false;
  asio::co_spawn(l.io, task(), [&](std::exception_ptr e, Attempt a) {
    if (e) std::rethrow_exception(e);
    out = std::move(a);
    done = true;
  });
  l.io.run();
  l.io.restart();
  PYXA_FUZZ_CHECK(NAME, done);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pyxa::fuzz::Input input(data, size);
  const pyxa::fuzz::Delivery delivery = pyxa::fuzz::cutRest(input);
  const std::string& bytes = delivery.whole;

  const Attempt whole = attempt({bytes});
  const Attempt split = attempt(delivery.pieces);
  PYXA_FUZZ_CHECK(NAME, whole.error == split.error);
  PYXA_FUZZ_CHECK(NAME, whole.tunnel == split.tunnel);

  const std::size_t blank = bytes.find("\r\n\r\n");
  if (whole.error.empty()) {
    PYXA_FUZZ_CHECK(NAME, blank != std::string::npos && blank <= MAX_PROXY_HEADER_BYTES);
    PYXA_FUZZ_CHECK(NAME, whole.tunnel == bytes.substr(blank + 4));
  } else if (blank == std::string::npos && bytes.size() <= MAX_PROXY_HEADER_BYTES) {
    PYXA_FUZZ_CHECK(NAME, whole.error == "Корпоративный proxy закрыл соединение, не ответив на CONNECT");
  }
  // The message quotes the reply's first line but never what follows it.
  PYXA_FUZZ_CHECK(NAME, whole.error.find("\r\n") == std::string::npos);
  return 0;
}
