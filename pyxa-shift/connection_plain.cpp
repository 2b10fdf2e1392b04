// A plain HTTP connection of the shift service.
#include "pyxa-shift/connection_requests.hpp"

namespace pyxa::shift {

namespace detail {

constexpr auto kLinger = std::chrono::seconds(5);  // longest wait for the client's last bytes

// Stops sending so the client sees the end of the answer, then reads and drops whatever still
// arrives until an error: the client's own close, a failure or the kLinger limit.
asio::awaitable<void> lingerBeforeClose(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLinger);
  char scratch[16384];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), asTuple);
    if (ec) co_return;
  }
}

}  // namespace detail

boost::asio::awaitable<void> servePlain(boost::asio::ip::tcp::socket socket, Connection& state,
                                        const std::string& remote, const Listener& listener) {
  detail::beast::tcp_stream stream(std::move(socket));
  // The lambda holds the stream by reference, so it may be called only while this frame lives; it
  // lets the listener close the socket from outside.
  state.close = [&stream] {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
  };
  co_await detail::serveRequests(stream, state, remote, listener);
  // Closes the socket once the request loop returns, whatever ended it.
  state.close();
}

}  // namespace pyxa::shift
