/*
 * Opens the byte stream a channel runs its WebSocket handshake on. A direct attempt is one hop:
 * TCP, with resolution, then TLS when asked. Through a proxy, a hop reaches the proxy, a CONNECT
 * request is sent and its reply must carry status 200, the bytes after that reply go back to the
 * stream, and TLS to the target then runs inside the tunnel when asked. Each step has its own
 * deadline that cancels or closes what is pending. connectOutbound checks the caller's
 * cancellation state after each step and returns every failure as message text in OutboundResult.
 */
#include "pyxa-node/net/outbound_connect.hpp"

#include "common/encoding.hpp"
#include "common/json_text.hpp"
#include "common/settings.hpp"
#include "common/utf8.hpp"
#include "pyxa-node/net/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <optional>

namespace pyxa::node {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

ProxyOptions proxyFromSettings(const boost::json::object& values) {
  ProxyOptions proxy;
  proxy.host = settings::getText(values, "proxy.host");
  // A missing or non-numeric port reads as 0, which effectiveProxyPort turns into the default
  // port.
  proxy.port = settings::numberOf(settings::find(values, "proxy.port")).value_or(0);
  proxy.tls = settings::isTrue(values, "proxy.tls");
  proxy.rejectUnauthorized = settings::isNotFalse(values, "proxy.rejectUnauthorized");
  proxy.username = settings::getText(values, "proxy.username");
  proxy.password = settings::getText(values, "proxy.password");
  return proxy;
}

std::optional<std::uint16_t> portOf(const boost::json::value* setting) {
  const std::optional<double> n = settings::numberOf(setting);
  // Casting without this check would wrap a value into 16 bits: 70000 would become 4464. Fractions
  // such as 8080.5 are also refused.
  if (!n || *n != std::floor(*n) || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<std::uint16_t> effectiveProxyPort(const ProxyOptions& proxy) {
  // 0 stands for "not set", so the default depends on whether the proxy speaks TLS.
  if (proxy.port == 0) return proxy.tls ? 443 : 8080;
  // Wrapping the double in a JSON value lets portOf apply the same check as for settings: 3128.0
  // gives 3128, while -1 gives none.
  const boost::json::value port(proxy.port);
  return portOf(&port);
}

std::string buildProxyConnectRequest(std::string_view host, std::uint16_t port, const ProxyOptions& proxy) {
  const std::string target = std::string(host) + ":" + std::to_string(port);
  // The Host header repeats the authority: host h and port 443 give "CONNECT h:443 HTTP/1.1".
  std::string out = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Connection: Keep-Alive\r\n";
  if (!proxy.username.empty())
    out += "Proxy-Authorization: Basic " + encoding::base64Encode(proxy.username + ":" + proxy.password) + "\r\n";
  out += "\r\n";
  return out;
}

namespace {

constexpr std::string_view HEADER_TOO_LARGE = "Корпоративный proxy вернул слишком большой HTTP-заголовок";
constexpr std::string_view CONNECT_REFUSED = "Корпоративный proxy отклонил CONNECT: ";
constexpr std::string_view PROXY_ERROR = "Ошибка корпоративного proxy: ";
constexpr std::string_view PROXY_CLOSED = "Корпоративный proxy закрыл соединение, не ответив на CONNECT";
constexpr std::string_view BAD_PROXY_PORT = "некорректный порт proxy ";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
// White space as a Latin-1 reading of the reply sees it (0xA0 is no-break space).
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '\xA0';
}

// The status of a line "HTTP/<digit>[.<digit>] <code>", protocol name in any
// case and the code not followed by a word character; nullopt otherwise.
std::optional<int> statusOf(std::string_view line) {
  if (line.size() < 5) return std::nullopt;
  for (std::size_t i = 0; i < 4; ++i)
    if ((line[i] | 0x20) != "http"[i]) return std::nullopt;
  if (line[4] != '/') return std::nullopt;
  std::size_t i = 5;
  if (i >= line.size() || !isDigit(line[i])) return std::nullopt;
  ++i;
  // The minor version is optional, so both "HTTP/1 200" and "HTTP/1.1 200" pass.
  if (i + 1 < line.size() && line[i] == '.' && isDigit(line[i + 1])) i += 2;
  std::size_t spaces = i;
  while (i < line.size() && isSpace(line[i])) ++i;
  // At least one space must separate the version from the code, and three characters must remain
  // for the code.
  if (i == spaces || i + 3 > line.size()) return std::nullopt;
  if (!isDigit(line[i]) || !isDigit(line[i + 1]) || !isDigit(line[i + 2])) return std::nullopt;
  // "HTTP/1.1 200 OK" gives 200, but "HTTP/1.1 2000" gives none because a digit follows the code.
  if (i + 3 < line.size() && isWordChar(line[i + 3])) return std::nullopt;
  return (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
}

// Any kind of cancellation counts, not only the terminal kind.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// One TCP connection (name resolution included) under CONNECT_TIMEOUT, with
// keep-alive and no send delay on the socket.
asio::awaitable<std::tuple<error_code, ByteStreamPtr>> openTcp(const std::string& host, std::uint16_t port,
                                                                std::chrono::milliseconds timeLimit) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  tcp::socket socket(executor);
  error_code ec;
  {
    // When time runs out, cancelling the resolver and closing the socket makes whichever operation
    // is pending complete with an error.
    detail::Deadline deadline(executor, timeLimit, [&] {
      resolver.cancel();
      error_code ignored;
      socket.close(ignored);
    });
    auto [resolveError, endpoints] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    ec = resolveError;
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    // An expired deadline replaces that abort error, so the message reads as a timeout.
    if (deadline.expired()) ec = asio::error::timed_out;
  }
  if (ec) co_return std::make_tuple(ec, ByteStreamPtr());
  enableKeepAlive(socket);
  error_code ignored;
  // A failure to set no-delay is ignored and does not fail the attempt.
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::make_tuple(ec, makeTcpStream(std::move(socket)));
}

// One hop: TCP, then TLS when asked.
asio::awaitable<std::tuple<error_code, ByteStreamPtr>> openHop(const std::string& host, std::uint16_t port, bool tls,
                                                                bool rejectUnauthorized, const OutboundOptions& options) {
  auto [ec, stream] = co_await openTcp(host, port, options.connectTimeout);
  // On an error, or without TLS, the TCP result passes through unchanged.
  if (ec || !tls) co_return std::make_tuple(ec, std::move(stream));
  TlsClientParams params{host, rejectUnauthorized, options.extraCaPem};
  auto result = co_await tlsClientHandshake(std::move(stream), std::move(params), options.tlsHandshakeTimeout);
  co_return result;
}

// Sends CONNECT and reads the proxy's reply; on success the bytes after the
// reply are given back to the stream. Returns the failure's message.
asio::awaitable<std::optional<std::string>> openTunnel(ByteStream& stream, const OutboundOptions& options) {
  const std::string request = buildProxyConnectRequest(options.host, options.port, options.proxy);
  if (error_code ec = co_await stream.writeAll(request)) co_return std::string(PROXY_ERROR) + ec.message();

  // The reply deadline starts only after the request is written. Closing the stream makes the
  // pending read fail, and the expired check then reports a timeout.
  detail::Deadline deadline(stream.get_executor(), options.proxyReplyTimeout, [&stream] { stream.close(); });
  std::string received;
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await stream.readSome(asio::buffer(chunk));
    if (deadline.expired()) co_return std::string(PROXY_ERROR) + error_code(asio::error::timed_out).message();
    if (ec == asio::error::eof) co_return std::string(PROXY_CLOSED);
    if (ec) co_return std::string(PROXY_ERROR) + ec.message();
    // The search restarts three bytes back so that a terminator split across reads is found: a
    // buffer ending "\r\n\r" followed by a chunk starting "\n".
    const std::size_t from = received.size() >= 3 ? received.size() - 3 : 0;
    received.append(chunk, n);
    // The limit applies to everything received, including bytes after the blank line in the same
    // chunk.
    if (received.size() > MAX_PROXY_HEADER_BYTES) co_return std::string(HEADER_TOO_LARGE);
    const std::size_t end = received.find("\r\n\r\n", from);
    if (end == std::string::npos) continue;

    const std::string_view head = std::string_view(received).substr(0, end);
    const std::string_view firstLine = head.substr(0, head.find("\r\n"));
    const auto status = statusOf(firstLine);
    // An unparsable first line counts as a refusal, the same as any non-200 status.
    if (!status || *status != 200) co_return std::string(CONNECT_REFUSED) + utf8::text(firstLine);
    // Bytes past the blank line already belong to the target's protocol, such as the start of its
    // TLS reply, so they are pushed back for the next reader.
    stream.unread(std::string_view(received).substr(end + 4));
    co_return std::nullopt;
  }
}

OutboundResult failure(std::string message) {
  OutboundResult result;
  result.error = std::move(message);
  return result;
}

}  // namespace

asio::awaitable<OutboundResult> connectOutbound(OutboundOptions options) {
  // Turning off throw-on-cancel means cancellation never throws at a co_await. It is read from the
  // state after each step instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const error_code aborted = asio::error::operation_aborted;

  if (options.proxy.host.empty()) {
    auto [ec, stream] =
        co_await openHop(options.host, options.port, options.tls, options.rejectUnauthorized, options);
    // A step that succeeded after cancellation was requested still counts as aborted, so the
    // caller never receives a stream it gave up on.
    if (!ec && cancelled(state)) ec = aborted;
    if (ec) co_return failure(ec.message());
    co_return OutboundResult{std::move(stream), {}};
  }

  const ProxyOptions& proxy = options.proxy;
  const std::optional<std::uint16_t> proxyPort = effectiveProxyPort(proxy);
  // The message shows the configured number as it was read, for example 70000.
  if (!proxyPort) co_return failure(std::string(BAD_PROXY_PORT) + json_text::numberText(proxy.port));
  auto [ec, stream] = co_await openHop(proxy.host, *proxyPort, proxy.tls, proxy.rejectUnauthorized, options);
  if (!ec && cancelled(state)) ec = aborted;
  if (ec) co_return failure(ec.message());

  auto tunnelError = co_await openTunnel(*stream, options);
  if (!tunnelError && cancelled(state)) tunnelError = aborted.message();
  if (tunnelError) {
    // The proxy stream is closed here because a failed result carries no stream for the caller to
    // close.
    stream->close();
    co_return failure(std::move(*tunnelError));
  }
  if (options.tls) {
    // The target's host name, not the proxy's, goes into the inner TLS handshake.
    TlsClientParams params{options.host, options.rejectUnauthorized, options.extraCaPem};
    std::tie(ec, stream) = co_await tlsClientHandshake(std::move(stream), std::move(params), options.tlsHandshakeTimeout);
    if (!ec && cancelled(state)) ec = aborted;
    if (ec) co_return failure(ec.message());
  }
  co_return OutboundResult{std::move(stream), {}};
}

}  // namespace pyxa::node
