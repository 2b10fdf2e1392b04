// An HTTPS connection of the shift service: the TLS handshake, then the
// request loop of connection.cpp over the TLS stream.
#include "pyxa-shift/connection_stream.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>

namespace pyxa::shift {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

class TlsStream final : public detail::ConnectionStream {
 public:
  TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& tls) : stream_(std::move(socket), tls) {}
  executor_type get_executor() override { return stream_.get_executor(); }
  beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream_); }
  beast::ssl_stream<beast::tcp_stream>& tls() { return stream_; }

 private:
  void readSome(asio::mutable_buffer target, Handler handler) override {
    stream_.async_read_some(target, asio::bind_executor(stream_.get_executor(), std::move(handler)));
  }
  void writeSome(Buffers source, Handler handler) override {
    stream_.async_write_some(std::move(source), asio::bind_executor(stream_.get_executor(), std::move(handler)));
  }

  beast::ssl_stream<beast::tcp_stream> stream_;
};

}  // namespace

boost::asio::awaitable<void> serveTls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                                      Connection& state, const std::string& remote, const Listener& listener) {
  TlsStream stream(std::move(socket), tls);
  state.close = [&stream] {
    boost::system::error_code ignored;
    stream.tcp().socket().close(ignored);
  };
  stream.tcp().expires_after(std::chrono::seconds(30));
  auto [hec] = co_await stream.tls().async_handshake(asio::ssl::stream_base::server, detail::asTuple);
  if (hec) co_return;
  co_await detail::serveRequests(stream, state, remote, listener);
  state.close();
}

}  // namespace pyxa::shift
