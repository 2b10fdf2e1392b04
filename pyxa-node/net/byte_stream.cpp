/*
 * Gives the agent one byte-stream interface for plain TCP and TLS and adds put-back reads to it. A
 * read first takes bytes returned with unread() and only then goes to the subclass's doReadSome,
 * so put-back data always comes before later socket data. TcpStream wraps a socket. TlsStream runs
 * an ssl::stream over InnerLayer, an adapter around any ByteStream, which lets TLS sit on top of
 * TLS. Both handshake functions build a TlsStream and hand it to runHandshake, which races the
 * handshake against a Deadline. The caller gets back either the open stream or an error with no
 * stream.
 */
#include "pyxa-node/net/byte_stream.hpp"

#include "pyxa-node/net/deadline.hpp"
#include "platform/loop.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

namespace pyxa::node {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using asio::ip::tcp;

ByteStream::~ByteStream() = default;

void ByteStream::initiateRead(asio::mutable_buffer buffer, ReadHandler handler) {
  // Only the put-back bytes that fit are copied. Example: 10 bytes waiting and a 4-byte buffer
  // give reads of 4, 4 and 2, and the buffer is cleared after the last. An empty buffer skips the
  // put-back bytes and goes straight to the lower layer.
  if (putBackPos_ < putBack_.size() && buffer.size() != 0) {
    std::size_t n = std::min(buffer.size(), putBack_.size() - putBackPos_);
    std::memcpy(buffer.data(), putBack_.data() + putBackPos_, n);
    putBackPos_ += n;
    if (putBackPos_ == putBack_.size()) {
      putBack_.clear();
      putBackPos_ = 0;
    }
    // The completion is posted, not called inline, because Asio does not allow a handler to run
    // inside the call that started the operation.
    asio::post(get_executor(), asio::append(std::move(handler), error_code{}, n));
    return;
  }
  doReadSome(buffer, std::move(handler));
}

void ByteStream::unread(std::string_view bytes) {
  if (bytes.empty()) return;
  // The consumed prefix is removed before the insert, so the new bytes come before the ones still
  // unread. Example: "abcdef" with position 2, then unread("xy"), leaves "xycdef" at position 0.
  putBack_.erase(0, putBackPos_);
  putBackPos_ = 0;
  putBack_.insert(0, bytes);
}

asio::awaitable<std::tuple<error_code, std::size_t>> ByteStream::readSome(asio::mutable_buffer buffer) {
  auto result = co_await async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  co_return result;
}

asio::awaitable<error_code> ByteStream::writeAll(std::string_view bytes, std::uint64_t* sent) {
  // The completion condition is asked after every piece the stream takes.
  const std::uint64_t before = sent ? *sent : 0;
  // Asio passes the total number of bytes written so far in this call, so `before` is captured
  // once. Example: sent=100, then pieces of 50 and 30, gives 150 and then 180.
  auto progress = [sent, before](const error_code& ec, std::size_t done) {
    if (sent) *sent = before + done;
    return BulkWrites()(ec, done);
  };
  auto [ec, n] = co_await asio::async_write(*this, asio::buffer(bytes), progress, asio::as_tuple(asio::use_awaitable));
  // This records the final total whatever the condition saw last.
  if (sent) *sent = before + n;
  co_return ec;
}

namespace {

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() override { return socket_.get_executor(); }
  // Both calls check is_open and ignore errors, so calling them again on a closed socket does
  // nothing.
  void shutdownSend() override {
    error_code ignored;
    if (socket_.is_open()) socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  void close() override {
    error_code ignored;
    if (socket_.is_open()) socket_.close(ignored);
  }
  bool isOpen() const override { return socket_.is_open(); }
  tcp::socket& lowestSocket() override { return socket_; }

 protected:
  void doReadSome(asio::mutable_buffer buffer, ReadHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }
  void doWriteSome(asio::const_buffer buffer, WriteHandler handler) override {
    socket_.async_write_some(buffer, std::move(handler));
  }

 private:
  tcp::socket socket_;
};

// Lets ssl::stream run over any ByteStream (a TCP stream or another TLS stream).
class InnerLayer {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = InnerLayer;

  explicit InnerLayer(ByteStreamPtr inner) : inner_(std::move(inner)) {}
  executor_type get_executor() { return inner_->get_executor(); }
  // ssl::stream sees this adapter as its lowest layer. The real TCP socket is reached through
  // inner().lowestSocket().
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return inner_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return inner_->async_write_some(buffers, std::forward<Token>(token));
  }
  ByteStream& inner() { return *inner_; }
  const ByteStream& inner() const { return *inner_; }

 private:
  ByteStreamPtr inner_;
};

class TlsStream final : public ByteStream {
 public:
  // `owned` is the client's own context (null for a server's shared one).
  TlsStream(ByteStreamPtr inner, ssl::context& context, std::unique_ptr<ssl::context> owned)
      : owned_(std::move(owned)), tls_(InnerLayer(std::move(inner)), context) {}

  ssl::stream<InnerLayer>& tls() { return tls_; }

  executor_type get_executor() override { return tls_.get_executor(); }
  // These calls bypass TLS and act on the inner stream. close() closes the TCP socket at the
  // bottom without sending a TLS close_notify.
  void shutdownSend() override { tls_.next_layer().inner().shutdownSend(); }
  void close() override { tls_.next_layer().inner().close(); }
  bool isOpen() const override { return tls_.next_layer().inner().isOpen(); }
  tcp::socket& lowestSocket() override { return tls_.next_layer().inner().lowestSocket(); }

 protected:
  void doReadSome(asio::mutable_buffer buffer, ReadHandler handler) override {
    tls_.async_read_some(buffer, std::move(handler));
  }
  void doWriteSome(asio::const_buffer buffer, WriteHandler handler) override {
    tls_.async_write_some(buffer, std::move(handler));
  }

 private:
  std::unique_ptr<ssl::context> owned_;  // declared first: outlives tls_
  ssl::stream<InnerLayer> tls_;
};

bool isIpAddress(const std::string& host) {
  error_code ec;
  // Any text that parses as an IPv4 or IPv6 address counts as an address. Everything else is
  // treated as a host name.
  asio::ip::make_address(host, ec);
  return !ec;
}

asio::awaitable<std::tuple<error_code, ByteStreamPtr>> runHandshake(std::unique_ptr<TlsStream> tls,
                                                                    ssl::stream_base::handshake_type type,
                                                                    std::chrono::milliseconds timeLimit) {
  TlsStream* raw = tls.get();
  error_code ec;
  {
    // The raw pointer is safe here because the coroutine frame owns `tls` for the whole scope. The
    // Deadline is scoped so it is destroyed before the stream can be closed or returned.
    detail::Deadline deadline(raw->get_executor(), timeLimit, [raw] { raw->close(); });
    std::tie(ec) = co_await raw->tls().async_handshake(type, asio::as_tuple(asio::use_awaitable));
    // When time runs out, whatever error the aborted handshake reported becomes timed_out.
    // Example: with a 15000 ms limit, a hung handshake is closed after 15 s and returns timed_out.
    if (deadline.expired()) ec = asio::error::timed_out;
  }
  if (ec) {
    raw->close();
    co_return std::make_tuple(ec, ByteStreamPtr());
  }
  co_return std::make_tuple(ec, ByteStreamPtr(std::move(tls)));
}

}  // namespace

ByteStreamPtr makeTcpStream(tcp::socket socket) { return std::make_unique<TcpStream>(std::move(socket)); }

asio::awaitable<std::tuple<error_code, ByteStreamPtr>> tlsClientHandshake(ByteStreamPtr inner, TlsClientParams params,
                                                                          std::chrono::milliseconds timeLimit) {
  // Each client gets its own context, so its verify mode and extra CA affect no other connection.
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  // The system's roots beside the extra authority the settings may name.
  platform::addSystemRootCertificates(SSL_CTX_get_cert_store(context->native_handle()));
  if (!params.extraCaPem.empty()) {
    error_code caError;
    context->add_certificate_authority(asio::buffer(params.extraCaPem), caError);
  }
  context->set_verify_mode(params.rejectUnauthorized ? ssl::verify_peer : ssl::verify_none);
  ssl::context& contextRef = *context;
  auto tls = std::make_unique<TlsStream>(std::move(inner), contextRef, std::move(context));
  // Only when verification is on is the certificate's name also checked against serverName.
  if (params.rejectUnauthorized) tls->tls().set_verify_callback(ssl::host_name_verification(params.serverName));
  // Server name indication carries host names only, never addresses.
  if (!params.serverName.empty() && !isIpAddress(params.serverName))
    SSL_set_tlsext_host_name(tls->tls().native_handle(), params.serverName.c_str());
  auto result = co_await runHandshake(std::move(tls), ssl::stream_base::client, timeLimit);
  co_return result;
}

asio::awaitable<std::tuple<error_code, ByteStreamPtr>> tlsServerHandshake(ByteStreamPtr inner, ssl::context& context,
                                                                          std::chrono::milliseconds timeLimit) {
  // nullptr means the stream does not own the context; the server keeps ownership of the shared
  // one.
  auto tls = std::make_unique<TlsStream>(std::move(inner), context, nullptr);
  auto result = co_await runHandshake(std::move(tls), ssl::stream_base::server, timeLimit);
  co_return result;
}

void enableKeepAlive(tcp::socket& socket) {
  // A socket without keep-alive still works; a dead peer is then found later.
  platform::enableTcpKeepAlive(socket, std::chrono::seconds(KEEPALIVE_IDLE_S),
                               std::chrono::seconds(KEEPALIVE_INTERVAL_S), KEEPALIVE_PROBES);
}

}  // namespace pyxa::node
