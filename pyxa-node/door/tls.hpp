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
#include <string>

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
  // Gives back the room large writes gathered their records in; for a
  // connection whose writes have ended for now.
  void releaseBuffers();

  // What OpenSSL's reads and writes use: the socket, its last failure, and
  // the records a large write gathers so that they reach the socket in a
  // few large sends instead of one send per 16 KiB record.
  struct Io {
    explicit Io(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    boost::asio::ip::tcp::socket socket;
    boost::system::error_code error;
    std::string out;          // records not yet taken by the socket, from outFrom on
    std::size_t outFrom = 0;
    std::size_t gathered = 0;  // bytes ever put into `out`: tells a step whether it added some
    bool gather = false;      // a large write runs: its records collect in `out`
    bool mayRead = true;      // false from a read that emptied the socket until it is readable again
    std::size_t pending() const { return out.size() - outFrom; }
    // Sends what `out` holds without blocking; true once all of it is sent.
    bool flush();
  };

  template <class Token>
  auto async_handshake(Token&& token) {
    return run([this](std::size_t& n) {
      n = 0;
      return SSL_do_handshake(ssl_.get());
    }, std::forward<Token>(token), [](boost::system::error_code ec, std::size_t) { return ec; });
  }

  // Takes every record already at hand (OpenSSL reads ahead), not one per call.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    const boost::asio::mutable_buffer b = first<boost::asio::mutable_buffer>(buffers);
    return run([this, b](std::size_t& n) { return readStep(b, n); }, std::forward<Token>(token), nullptr,
               b.size() == 0);
  }

  // Reads what is at hand as async_read_some would, but at once, without a
  // turn of the loop: the bytes read, or none (with no error) when a read
  // would have to wait.
  std::size_t readNow(boost::asio::mutable_buffer b, boost::system::error_code& ec);
  // Writes a buffer of at most one record at once when the socket takes it
  // whole: true then. False otherwise (with the error when one came): a
  // write left unfinished must be resumed by async_write_some with the same bytes.
  bool writeNow(boost::asio::const_buffer b, boost::system::error_code& ec);

  // False when a read would only wait: no records at hand and the socket
  // found empty.
  bool readable() { return io_.mayRead || SSL_has_pending(ssl_.get()); }
  // Completes once the socket is readable (or the wait fails).
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        [this, started = false](auto& self, boost::system::error_code ec = {}) mutable {
          if (!started) {
            started = true;
            return io_.socket.async_wait(boost::asio::socket_base::wait_read, std::move(self));
          }
          if (!ec) io_.mayRead = true;
          self.complete(ec);
        },
        token, io_.socket);
  }

  // Writes all of the buffer (or fails); a buffer of more than one record
  // reaches the socket in gathered sends.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    const boost::asio::const_buffer b = first<boost::asio::const_buffer>(buffers);
    return run([this, b](std::size_t& n) {
      io_.gather = b.size() > SSL3_RT_MAX_PLAIN_LENGTH;
      const int r = SSL_write_ex(ssl_.get(), b.data(), b.size(), &n);
      io_.gather = false;
      return r;
    }, std::forward<Token>(token), nullptr, b.size() == 0);
  }

 private:
  struct FreeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // The error for a step that failed with `result`.
  boost::system::error_code failure(int result);
  // The same, but none when the step would only have had to wait.
  boost::system::error_code failureUnlessWaiting(int result);

  int readStep(boost::asio::mutable_buffer b, std::size_t& n) {
    const int r = SSL_read_ex(ssl_.get(), b.data(), b.size(), &n);
    while (r > 0 && n < b.size() && SSL_has_pending(ssl_.get())) {
      std::size_t more = 0;
      if (SSL_read_ex(ssl_.get(), static_cast<char*>(b.data()) + n, b.size() - n, &more) <= 0) break;
      n += more;
    }
    return r;
  }

  template <class Buffer, class Buffers>
  static Buffer first(const Buffers& buffers) {
    for (auto i = boost::asio::buffer_sequence_begin(buffers); i != boost::asio::buffer_sequence_end(buffers); ++i) {
      Buffer b(*i);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  // Runs `step` until it succeeds or fails, awaiting the socket whenever
  // OpenSSL wants to read or write it, then sends what the step gathered.
  // A step that completes at once is completed through the executor, never
  // inside the initiating call.
  template <class Step, class Token, class Adapt = std::nullptr_t>
  auto run(Step step, Token&& token, Adapt adapt = nullptr, bool empty = false) {
    using Signature = std::conditional_t<std::is_same_v<Adapt, std::nullptr_t>,
                                         void(boost::system::error_code, std::size_t), void(boost::system::error_code)>;
    enum class Phase { step, afterReadWait, flush, done };
    return boost::asio::async_compose<Token, Signature>(
        [this, step, adapt, empty, phase = Phase::step, waited = false, gathered = false,
         result = boost::system::error_code(), bytes = std::size_t(0)](auto& self, boost::system::error_code ec = {}) mutable {
          auto finish = [&](boost::system::error_code e, std::size_t n) {
            if constexpr (std::is_same_v<Adapt, std::nullptr_t>) {
              (void)adapt;  // captured for the other form only
              self.complete(e, n);
            } else {
              self.complete(adapt(e, n));
            }
          };
          auto wait = [&](boost::asio::socket_base::wait_type type) {
            waited = true;
            io_.socket.async_wait(type, std::move(self));
          };
          if (phase == Phase::done) return finish(result, bytes);
          if (ec) return finish(ec, 0);
          if (phase == Phase::afterReadWait) {
            io_.mayRead = true;
            phase = Phase::step;
          }
          if (phase == Phase::step) {
            const std::size_t before = io_.gathered;
            std::size_t n = 0;
            int r = 1;
            if (!empty) {
              ERR_clear_error();
              r = step(n);
            }
            gathered = gathered || io_.gathered != before;
            if (r <= 0) {
              const int reason = SSL_get_error(ssl_.get(), r);
              if (reason == SSL_ERROR_WANT_WRITE) return wait(boost::asio::socket_base::wait_write);
              if (reason == SSL_ERROR_WANT_READ) {
                // What this step gathered goes out before the wait: the peer may need it.
                if (!gathered || io_.flush()) {
                  phase = Phase::afterReadWait;
                  return wait(boost::asio::socket_base::wait_read);
                }
                if (!io_.error) return wait(boost::asio::socket_base::wait_write);
              }
              result = failure(r);
            } else {
              result = {};
              bytes = n;
              if (gathered) phase = Phase::flush;
            }
          }
          if (phase == Phase::flush) {
            if (!io_.flush()) {
              if (!io_.error) return wait(boost::asio::socket_base::wait_write);
              result = io_.error;
              bytes = 0;
            }
          }
          if (waited) return finish(result, bytes);
          phase = Phase::done;
          boost::asio::post(io_.socket.get_executor(), std::move(self));
        },
        token, io_.socket);
  }

  Io io_;
  std::unique_ptr<SSL, FreeSsl> ssl_;
};

}  // namespace pyxa::node
