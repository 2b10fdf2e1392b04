// A connection of the shift service: the request loop over either stream,
// and the plain HTTP stream.
#include "pyxa-shift/body_reader.hpp"
#include "pyxa-shift/connection_stream.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <memory>
#include <tuple>

namespace pyxa::shift {

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t kMaxRawBody = 4 * 1024 * 1024;  // most bytes of a JSON body read off the wire
constexpr auto kLinger = std::chrono::seconds(5);

// After an answer that left a body unread: stop sending, then take in and drop
// what the client still sends, for at most kLinger, so that the close does not
// reset the connection before the client has read the answer.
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

// The answer to a header beyond the limit: the request is not read.
AppReply headerTooLarge() {
  AppReply r;
  r.status = 431;
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  r.body = R"({"error":"Слишком большие заголовки запроса"})";
  return r;
}

}  // namespace

asio::awaitable<bool> awaitFirstByte(asio::ip::tcp::socket& socket, Connection& state,
                                     std::chrono::steady_clock::time_point deadline) {
  state.close = [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  // The limit cancels the wait. Its handler may already be queued when the
  // wait completes, so it reaches the socket only through `waiting`, which
  // is cleared before this frame can go. (A plain wait and a timer cost far
  // less per connection than a parallel group of two coroutines.)
  auto waiting = std::make_shared<asio::ip::tcp::socket*>(&socket);
  asio::steady_timer limit(socket.get_executor(), deadline);
  limit.async_wait([waiting](const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    if (!ec && *waiting) (*waiting)->cancel(ignored);
  });
  auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asTuple);
  *waiting = nullptr;
  state.close = nullptr;
  co_return !ec && socket.is_open();
}

asio::awaitable<void> serveRequests(ConnectionStream& stream, Connection& state, const std::string& remote,
                                    const Listener& listener) {
  beast::flat_buffer buffer;
  while (!listener.stopping) {
    state.busy = false;
    // The header first: the body's type decides how much of it is read.
    http::request_parser<http::empty_body> header;
    header.header_limit(16 * 1024);
    header.body_limit(boost::none);
    stream.tcp().expires_after(kIdleTimeout);
    auto [ec, bytes] = co_await http::async_read_header(stream, buffer, header, asTuple);
    if (ec == http::error::header_limit) {
      // Answered, then the rest of the header is taken in and dropped.
      state.busy = true;
      http::response<http::string_body> response{http::status::request_header_fields_too_large, 11};
      AppReply reply = headerTooLarge();
      for (auto& [name, value] : reply.headers) response.set(name, value);
      response.body() = std::move(reply.body);
      response.keep_alive(false);
      response.prepare_payload();
      stream.tcp().expires_after(kIdleTimeout);
      auto [wec, written] = co_await http::async_write(stream, response, asTuple);
      if (!wec && !listener.stopping) {
        state.busy = false;
        co_await lingerBeforeClose(stream.tcp());
      }
      co_return;
    }
    if (ec) {
      // Between requests a peer may close or stay silent: no line for that.
      if (ec != beast::error::timeout) listener.failures.failed(remote, "ошибка чтения запроса от", ec);
      co_return;
    }
    state.busy = true;

    const auto& fields = header.get();
    AppRequest in;
    in.method = std::string(fields.method_string());
    in.target = std::string(fields.target());
    in.remoteAddress = remote;
    in.contentType = std::string(fields[http::field::content_type]);
    in.contentEncoding = std::string(fields[http::field::content_encoding]);
    in.authorization = std::string(fields[http::field::authorization]);
    in.ifNoneMatch = std::string(fields[http::field::if_none_match]);
    in.ifModifiedSince = std::string(fields[http::field::if_modified_since]);
    const unsigned version = fields.version();
    const bool head = fields.method() == http::verb::head;
    bool keepAlive = fields.keep_alive();

    // A JSON body is read whole, at most kMaxRawBody off the wire; the body
    // reader applies its own limit after decompression. Any other body is
    // never read by a route: it is taken off the wire and dropped, whatever
    // its size.
    bool overLimit = false;
    if (isJsonContentType(in.contentType)) {
      const auto declared = header.content_length();
      if (declared && *declared > kMaxRawBody) {
        overLimit = true;
      } else if (!header.is_done()) {
        http::request_parser<http::string_body> parser{std::move(header)};
        parser.body_limit(kMaxRawBody);
        std::tie(ec, bytes) = co_await http::async_read(stream, buffer, parser, asTuple);
        if (ec == http::error::body_limit) {
          overLimit = true;
        } else if (ec) {
          listener.failures.failed(remote, "ошибка чтения запроса от", ec);
          co_return;
        } else {
          in.body = std::move(parser.get().body());
        }
      }
    } else if (!header.is_done()) {
      http::request_parser<http::buffer_body> parser{std::move(header)};
      char scratch[16384];
      while (!parser.is_done()) {
        parser.get().body().data = scratch;
        parser.get().body().size = sizeof scratch;
        std::tie(ec, bytes) = co_await http::async_read(stream, buffer, parser, asTuple);
        if (ec && ec != http::error::need_buffer) {
          listener.failures.failed(remote, "ошибка чтения запроса от", ec);
          co_return;
        }
      }
    }

    AppReply reply;
    if (overLimit) {
      listener.console.err("Pyxa Shift: необработанная ошибка — request entity too large");
      reply = internalError();
      keepAlive = false;
    } else {
      reply = co_await listener.app.handle(in);
    }

    http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
    bool explicitLength = false;
    for (auto& [name, value] : reply.headers) {
      if (beast::iequals(name, "Content-Length")) explicitLength = true;
      response.set(name, value);
    }
    response.keep_alive(keepAlive && !listener.stopping);
    std::size_t length = reply.body.size();
    response.body() = head ? std::string() : std::move(reply.body);
    if (!explicitLength) {
      response.content_length(length);
    }
    stream.tcp().expires_after(kIdleTimeout);
    auto [wec, written] = co_await http::async_write(stream, response, asTuple);
    if (wec) co_return;
    if (overLimit && !listener.stopping) {
      state.busy = false;
      co_await lingerBeforeClose(stream.tcp());
    }
    if (!response.keep_alive()) co_return;
  }
}

}  // namespace detail

namespace {

boost::asio::awaitable<void> servePlainStream(boost::asio::ip::tcp::socket socket, Connection& state,
                                              const std::string& remote, const Listener& listener) {
  detail::StreamOf<boost::beast::tcp_stream> stream(std::move(socket));
  state.close = [&stream] {
    boost::system::error_code ignored;
    stream.tcp().socket().close(ignored);
  };
  co_await detail::serveRequests(stream, state, remote, listener);
  state.close();
}

}  // namespace

// The stream and its buffers come with the first byte.
boost::asio::awaitable<void> servePlain(boost::asio::ip::tcp::socket socket, Connection& state,
                                        const std::string& remote, const Listener& listener) {
  const auto deadline = std::chrono::steady_clock::now() + detail::kIdleTimeout;
  if (!co_await detail::awaitFirstByte(socket, state, deadline)) co_return;
  co_await servePlainStream(std::move(socket), state, remote, listener);
}

}  // namespace pyxa::shift
