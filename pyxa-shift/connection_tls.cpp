// An HTTPS connection of the shift service: the TLS handshake, then the
// request loop of connection.cpp over the TLS stream.
#include "pyxa-shift/connection_stream.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>

namespace pyxa::shift {

boost::asio::awaitable<void> serveTls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                                      Connection& state, const std::string& remote, const Listener& listener) {
  namespace beast = boost::beast;
  detail::StreamOf<beast::ssl_stream<beast::tcp_stream>> stream(std::move(socket), tls);
  state.close = [&stream] {
    boost::system::error_code ignored;
    stream.tcp().socket().close(ignored);
  };
  stream.tcp().expires_after(std::chrono::seconds(30));
  auto [hec] = co_await stream.next().async_handshake(boost::asio::ssl::stream_base::server, detail::asTuple);
  if (hec) co_return;
  co_await detail::serveRequests(stream, state, remote, listener);
  state.close();
}

}  // namespace pyxa::shift
