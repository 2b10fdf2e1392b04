// An HTTPS connection of the shift service: the TLS handshake, then the
// request loop of connection.cpp over the TLS stream.
#include "pyxa-shift/connection_stream.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>

namespace pyxa::shift {

namespace {

boost::asio::awaitable<void> handshakeAndServe(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                                               Connection& state, const std::string& remote,
                                               const Listener& listener,
                                               std::chrono::steady_clock::time_point deadline) {
  namespace beast = boost::beast;
  detail::StreamOf<beast::ssl_stream<beast::tcp_stream>> stream(std::move(socket), tls);
  state.close = [&stream] {
    boost::system::error_code ignored;
    stream.tcp().socket().close(ignored);
  };
  stream.tcp().expires_at(deadline);
  auto [hec] = co_await stream.next().async_handshake(boost::asio::ssl::stream_base::server, detail::asTuple);
  if (hec) {
    if (!listener.stopping) listener.failures.failed(remote, "TLS не установлен с", hec);
    state.close();
    co_return;
  }
  co_await detail::serveRequests(stream, state, remote, listener);
  state.close();
}

}  // namespace

// The TLS state (about 80 KB with its buffers) is made only once the first
// byte has come; the whole handshake, that wait included, has
// TLS_HANDSHAKE_TIMEOUT.
boost::asio::awaitable<void> serveTls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                                      Connection& state, const std::string& remote, const Listener& listener) {
  const auto deadline = std::chrono::steady_clock::now() + TLS_HANDSHAKE_TIMEOUT;
  if (!co_await detail::awaitFirstByte(socket, state, deadline)) co_return;
  co_await handshakeAndServe(std::move(socket), tls, state, remote, listener, deadline);
}

}  // namespace pyxa::shift
