// A connection's byte stream, plain or TLS, behind one type: Beast's HTTP
// reads and writes are made once, for this type (connection.cpp), and each
// stream (StreamOf) only makes its own read into one buffer and write of a
// buffer list.
#pragma once

#include "pyxa-shift/connection.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace pyxa::shift::detail {

inline constexpr auto asTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
// How long a connection may stay silent before a request, or take to send or
// answer one step of it.
inline constexpr auto kIdleTimeout = std::chrono::seconds(60);

class ConnectionStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  // A stream hands the handler to its own operation bound to its executor
  // (the loop's, as before): the streams of Asio 1.81 and Beast cannot post
  // through the executor a type-erased handler carries.
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using Buffers = std::vector<boost::asio::const_buffer>;

  virtual ~ConnectionStream() = default;
  virtual executor_type get_executor() = 0;
  // The TCP stream at the bottom: its time limit, its socket.
  virtual boost::beast::tcp_stream& tcp() = 0;

  // Reads into the first buffer of the sequence: Beast's flat buffer gives
  // exactly one.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer target) { readSome(target, Handler(std::move(handler))); },
        token, boost::asio::mutable_buffer(*boost::asio::buffer_sequence_begin(buffers)));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    Buffers list(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers));
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, Buffers source) { writeSome(std::move(source), Handler(std::move(handler))); }, token,
        std::move(list));
  }

 private:
  virtual void readSome(boost::asio::mutable_buffer target, Handler handler) = 0;
  virtual void writeSome(Buffers source, Handler handler) = 0;
};

// ConnectionStream over a plain or TLS Beast stream.
template <class Stream>
class StreamOf final : public ConnectionStream {
 public:
  template <class... Args>
  explicit StreamOf(Args&&... args) : stream_(std::forward<Args>(args)...) {}
  executor_type get_executor() override { return stream_.get_executor(); }
  boost::beast::tcp_stream& tcp() override { return boost::beast::get_lowest_layer(stream_); }
  Stream& next() { return stream_; }

 private:
  void readSome(boost::asio::mutable_buffer target, Handler handler) override {
    stream_.async_read_some(target, boost::asio::bind_executor(stream_.get_executor(), std::move(handler)));
  }
  void writeSome(Buffers source, Handler handler) override {
    stream_.async_write_some(std::move(source), boost::asio::bind_executor(stream_.get_executor(), std::move(handler)));
  }

  Stream stream_;
};

// Waits until `socket` has a byte to read, at most until `deadline`; false
// when none came (the limit ran out, the peer closed, or `state.close` was
// called meanwhile, which it may be while this waits).
boost::asio::awaitable<bool> awaitFirstByte(boost::asio::ip::tcp::socket& socket, Connection& state,
                                            std::chrono::steady_clock::time_point deadline);

// The requests of one connection, read and answered in turn.
boost::asio::awaitable<void> serveRequests(ConnectionStream& stream, Connection& state, const std::string& remote,
                                           const Listener& listener);

}  // namespace pyxa::shift::detail
