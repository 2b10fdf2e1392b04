// A type-erased byte stream: plain TCP, TLS over TCP, TLS inside a proxy's TLS
// or a socket a server accepted all look the same to the WebSocket layer.
//
// The stream is an Asio AsyncReadStream/AsyncWriteStream (async_read_some,
// async_write_some with any completion token), so Asio's composed operations
// and ssl::stream can layer over it, and it offers awaitable helpers for the
// agent's coroutines. Bytes given back with unread() are read again first:
// this is how a handshake reader returns what followed the end of a reply.
//
// All operations run on the stream's executor (the one event loop). At most
// one read and one write may be in flight at a time, as with any Asio stream.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

namespace boost::asio::ssl {
class context;
}

namespace pyxa::node {

// The completion condition of a write that may hand up to 1 MiB to each
// write_some, where Asio's default stops at 64 KiB: a large body on a plain
// socket goes out in fewer calls (TLS writes a record at a time whatever is asked).
struct BulkWrites {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const { return ec ? 0 : 1 << 20; }
};

class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using ReadHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using WriteHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  virtual ~ByteStream();
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  virtual executor_type get_executor() = 0;

  // Asio stream interface. Reads serve bytes given back with unread() first.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) { initiateRead(buffer, std::move(handler)); },
        token, firstBuffer<boost::asio::mutable_buffer>(buffers));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer buffer) { doWriteSome(buffer, std::move(handler)); },
        token, firstBuffer<boost::asio::const_buffer>(buffers));
  }

  // Awaitable helpers: the outcome as a value, never an exception for I/O errors.
  // readSome returns at least one byte, or an error (eof when the peer ended).
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
      boost::asio::mutable_buffer buffer);
  // Writes every byte of `bytes` (or fails). With `sent`, each byte the
  // stream takes is added to it as it goes, so a long write shows its progress.
  boost::asio::awaitable<boost::system::error_code> writeAll(std::string_view bytes, std::uint64_t* sent = nullptr);

  // Puts `bytes` back in front of the incoming stream: the next reads return
  // them before anything the socket delivers later.
  void unread(std::string_view bytes);
  std::size_t unreadBytes() const { return putBack_.size() - putBackPos_; }

  // Ends our sending side (TCP FIN on the lowest socket) once earlier writes
  // have completed; reading stays possible. Errors are ignored.
  virtual void shutdownSend() = 0;
  // Closes the stream at once: the lowest socket is closed, pending
  // operations complete with operation_aborted. Safe to call more than once.
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  // The TCP socket under every layer (for keep-alive, addresses, shutdown).
  virtual boost::asio::ip::tcp::socket& lowestSocket() = 0;

 protected:
  ByteStream() = default;
  virtual void doReadSome(boost::asio::mutable_buffer buffer, ReadHandler handler) = 0;
  virtual void doWriteSome(boost::asio::const_buffer buffer, WriteHandler handler) = 0;

 private:
  void initiateRead(boost::asio::mutable_buffer buffer, ReadHandler handler);

  // The first non-empty buffer of a sequence (an empty one when all are).
  template <class Buffer, class Buffers>
  static Buffer firstBuffer(const Buffers& buffers) {
    for (auto i = boost::asio::buffer_sequence_begin(buffers); i != boost::asio::buffer_sequence_end(buffers); ++i) {
      Buffer b(*i);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  std::string putBack_;      // bytes given back, served before the socket's
  std::size_t putBackPos_ = 0;
};

using ByteStreamPtr = std::unique_ptr<ByteStream>;

// A plain TCP stream owning `socket` (connected, or accepted by a server).
ByteStreamPtr makeTcpStream(boost::asio::ip::tcp::socket socket);

// Time limit of one TLS handshake (client or server side).
inline constexpr std::chrono::milliseconds TLS_HANDSHAKE_TIMEOUT{15000};

// TLS over another stream (which may itself be TLS, as through a TLS proxy).
struct TlsClientParams {
  std::string serverName;           // SNI (omitted for IP addresses) and the name verified
  bool rejectUnauthorized = true;   // verify the peer's chain and name
  std::string extraCaPem;           // PEM roots trusted beside the system's (tests, private CAs)
};

// Runs a TLS client handshake over `inner` and returns the TLS stream, or the
// error (whose message() is the platform's text; timed_out past the limit)
// and no stream. The stream owns its own client context. `inner` is consumed
// either way (closed on failure).
boost::asio::awaitable<std::tuple<boost::system::error_code, ByteStreamPtr>> tlsClientHandshake(
    ByteStreamPtr inner, TlsClientParams params,
    std::chrono::milliseconds timeLimit = TLS_HANDSHAKE_TIMEOUT);

// Runs a TLS server handshake over `inner` with `context` (which must outlive
// the returned stream). For servers that accept WebSocket clients.
boost::asio::awaitable<std::tuple<boost::system::error_code, ByteStreamPtr>> tlsServerHandshake(
    ByteStreamPtr inner, boost::asio::ssl::context& context,
    std::chrono::milliseconds timeLimit = TLS_HANDSHAKE_TIMEOUT);

// Switches on TCP keep-alive so a silently dead link is noticed within about a
// minute: first probe after KEEPALIVE_IDLE_S idle seconds, then every
// KEEPALIVE_INTERVAL_S seconds, given up after KEEPALIVE_PROBES probes.
inline constexpr int KEEPALIVE_IDLE_S = 30;
inline constexpr int KEEPALIVE_INTERVAL_S = 10;
inline constexpr int KEEPALIVE_PROBES = 3;
void enableKeepAlive(boost::asio::ip::tcp::socket& socket);

}  // namespace pyxa::node
