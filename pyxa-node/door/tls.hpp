// The entry door's TLS connection: OpenSSL reads and writes the workstation's
// socket itself (non-blocking, through a BIO over the Asio socket), and the
// socket's readiness is awaited through the event loop. Unlike Asio's ssl::stream, which holds about 68 KiB of fixed
// buffers for every connection (its own two record buffers and a BIO pair),
// an idle connection keeps only OpenSSL's state: its record buffers are
// freed while nothing is pending (SSL_MODE_RELEASE_BUFFERS).
//
// An Asio AsyncReadStream and AsyncWriteStream (what Beast's HTTP reader and
// asio::async_write need) with a server handshake; one read and one write
// may be in flight at a time, on the socket's executor only.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>

namespace pyxa::node {

class DoorTls {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  // Takes an accepted socket; `context` must outlive the connection.
  DoorTls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  DoorTls(const DoorTls&) = delete;
  DoorTls& operator=(const DoorTls&) = delete;

  executor_type get_executor() { return io_.socket.get_executor(); }
  boost::asio::ip::tcp::socket& next_layer() { return io_.socket; }
  SSL* native_handle() { return ssl_.get(); }

  // What OpenSSL's reads and writes use: the socket, and its last failure.
  struct Io {
    boost::asio::ip::tcp::socket socket;
    boost::system::error_code error;
  };

  template <class Token>
  auto async_handshake(Token&& token) {
    return run([this](std::size_t& n) {
      n = 0;
      return SSL_do_handshake(ssl_.get());
    }, std::forward<Token>(token), [](boost::system::error_code ec, std::size_t) { return ec; });
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    const boost::asio::mutable_buffer b = first<boost::asio::mutable_buffer>(buffers);
    return run([this, b](std::size_t& n) { return SSL_read_ex(ssl_.get(), b.data(), b.size(), &n); },
               std::forward<Token>(token), nullptr, b.size() == 0);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    const boost::asio::const_buffer b = first<boost::asio::const_buffer>(buffers);
    return run([this, b](std::size_t& n) { return SSL_write_ex(ssl_.get(), b.data(), b.size(), &n); },
               std::forward<Token>(token), nullptr, b.size() == 0);
  }

 private:
  struct FreeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // The error for a step that failed with `result`.
  boost::system::error_code failure(int result);

  template <class Buffer, class Buffers>
  static Buffer first(const Buffers& buffers) {
    for (auto i = boost::asio::buffer_sequence_begin(buffers); i != boost::asio::buffer_sequence_end(buffers); ++i) {
      Buffer b(*i);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  // Runs `step` until it succeeds or fails, awaiting the socket whenever
  // OpenSSL wants to read or write it. A step that completes at once is
  // completed through the executor, never inside the initiating call.
  template <class Step, class Token, class Adapt = std::nullptr_t>
  auto run(Step step, Token&& token, Adapt adapt = nullptr, bool empty = false) {
    using Signature = std::conditional_t<std::is_same_v<Adapt, std::nullptr_t>,
                                         void(boost::system::error_code, std::size_t), void(boost::system::error_code)>;
    return boost::asio::async_compose<Token, Signature>(
        [this, step, adapt, empty, waited = false, done = false, result = boost::system::error_code(),
         bytes = std::size_t(0)](auto& self, boost::system::error_code ec = {}) mutable {
          auto finish = [&](boost::system::error_code e, std::size_t n) {
            if constexpr (std::is_same_v<Adapt, std::nullptr_t>) self.complete(e, n);
            else self.complete(adapt(e, n));
          };
          if (done) return finish(result, bytes);
          if (ec) return finish(ec, 0);
          std::size_t n = 0;
          int r = 1;
          if (!empty) {
            ERR_clear_error();
            r = step(n);
          }
          if (r <= 0) {
            const int reason = SSL_get_error(ssl_.get(), r);
            if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
              waited = true;
              io_.socket.async_wait(reason == SSL_ERROR_WANT_READ ? boost::asio::ip::tcp::socket::wait_read
                                                               : boost::asio::ip::tcp::socket::wait_write,
                                 std::move(self));
              return;
            }
            ec = failure(r);
          }
          if (waited) return finish(ec, n);
          done = true;
          result = ec;
          bytes = n;
          boost::asio::post(io_.socket.get_executor(), std::move(self));
        },
        token, io_.socket);
  }

  Io io_;
  std::unique_ptr<SSL, FreeSsl> ssl_;
};

}  // namespace pyxa::node
