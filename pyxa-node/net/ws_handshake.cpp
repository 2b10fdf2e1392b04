/*
 * Runs both halves of the WebSocket opening handshake over a ByteStream. The client half writes an
 * upgrade request with a fresh random key, collects the reply's head through readHead and judges
 * only its status line. The server half collects a request head the same way, parses it, checks it
 * with isWebSocketUpgrade, and answers either 101 with the key from computeAcceptKey or 400.
 * readHead gives any bytes that followed the blank line back to the stream with unread, so frames
 * that arrived with the head are still there for the next reader.
 */
#include "pyxa-node/net/ws_handshake.hpp"

#include "common/ascii.hpp"
#include "common/encoding.hpp"
#include "common/random.hpp"
#include "common/utf8.hpp"
#include "pyxa-node/net/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/sha.h>

#include <tuple>

namespace pyxa::node {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view BLANK_LINE = "\r\n\r\n";

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list `value` holds `token` (any letter case).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    // With no comma, substr(0, npos) takes the whole rest, so the last item is still checked
    // before the loop breaks. "keep-alive, Upgrade" is tried as "keep-alive" and then "Upgrade".
    std::size_t comma = value.find(',');
    if (equalsIgnoreCase(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Reads up to the first blank line. The bytes before it are returned; those
// after it are given back to the stream. Errors: the stream's, timed_out, or
// message_size when more than `limit` bytes come without a blank line.
asio::awaitable<std::tuple<error_code, std::string>> readHead(ByteStream& stream, std::size_t limit,
                                                              std::chrono::milliseconds timeLimit) {
  // On expiry the deadline closes the stream, which makes the pending readSome fail. expired()
  // then tells that failure apart so it is reported as timed_out.
  detail::Deadline deadline(stream.get_executor(), timeLimit, [&stream] { stream.close(); });
  std::string received;
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await stream.readSome(asio::buffer(chunk));
    if (ec) {
      if (deadline.expired()) ec = asio::error::timed_out;
      co_return std::make_tuple(ec, std::string());
    }
    // The search resumes three bytes back so a blank line split across reads is still found. If
    // one read ended with "\r\n\r" and the next starts with "\n", searching from size-3 covers all
    // four bytes.
    std::size_t from = received.size() >= 3 ? received.size() - 3 : 0;
    received.append(chunk, n);
    std::size_t end = received.find(BLANK_LINE, from);
    // Only the bytes before the blank line count against `limit`, so a head of exactly `limit`
    // bytes passes even when the same read carried more.
    if (end != std::string::npos && end <= limit) {
      // Leftover bytes must go back before the resize below drops them from `received`.
      stream.unread(std::string_view(received).substr(end + BLANK_LINE.size()));
      received.resize(end);
      co_return std::make_tuple(error_code(), std::move(received));
    }
    // A blank line found past `limit`, or more than `limit` bytes with none yet, both end as
    // message_size instead of reading on.
    if (end != std::string::npos || received.size() > limit)
      co_return std::make_tuple(error_code(asio::error::message_size), std::string());
  }
}

}  // namespace

std::string generateClientKey() { return encoding::base64Encode(random::randomBytes(16)); }

std::string buildHandshakeRequest(std::string_view hostText, std::string_view path, std::string_view key,
                                  const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
  std::string out;
  out.reserve(160 + hostText.size() + path.size());
  out.append("GET ").append(path).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(hostText).append(CRLF);
  out.append("Upgrade: websocket\r\n");
  out.append("Connection: Upgrade\r\n");
  out.append("Sec-WebSocket-Key: ").append(key).append(CRLF);
  out.append("Sec-WebSocket-Version: 13\r\n");
  for (const auto& [name, value] : extraHeaders) out.append(name).append(": ").append(value).append(CRLF);
  out.append(CRLF);
  return out;
}

std::string computeAcceptKey(std::string_view clientKey) {
  std::string text(clientKey);
  // The accept key is the SHA-1 digest of the client key with the fixed GUID appended, then
  // base64-encoded.
  text.append(WS_GUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return encoding::base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string buildHandshakeResponse(std::string_view acceptKey) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out.append(acceptKey).append(CRLF).append(CRLF);
  return out;
}

asio::awaitable<ClientHandshakeResult> performClientHandshake(ByteStream& stream, std::string_view hostText,
                                                              std::string_view path,
                                                              std::chrono::milliseconds timeLimit) {
  ClientHandshakeResult result;
  const std::string request = buildHandshakeRequest(hostText, path, generateClientKey());
  if (error_code ec = co_await stream.writeAll(request)) {
    result.error = ec;
    co_return result;
  }
  auto [ec, head] = co_await readHead(stream, MAX_HANDSHAKE_BYTES, timeLimit);
  if (ec) {
    result.error = ec;
    co_return result;
  }
  result.firstLine = utf8::text(head.substr(0, head.find(CRLF)));
  // Only this prefix decides; any other status, 3xx and 4xx included, counts as rejected.
  result.outcome = head.starts_with("HTTP/1.1 101") ? ClientHandshakeResult::Outcome::accepted
                                                    : ClientHandshakeResult::Outcome::rejected;
  co_return result;
}

std::optional<std::string_view> HandshakeRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalsIgnoreCase(n, name)) return std::string_view(v);
  return std::nullopt;
}

bool HandshakeRequest::isWebSocketUpgrade() const {
  auto upgrade = header("Upgrade");
  auto connection = header("Connection");
  auto version = header("Sec-WebSocket-Version");
  auto key = header("Sec-WebSocket-Key");
  // The method comparison is case-sensitive, but header names and the Upgrade and Connection
  // tokens are not. The version must be exactly "13" after the parser's trimming.
  return method == "GET" && upgrade && hasToken(*upgrade, "websocket") && connection &&
         hasToken(*connection, "upgrade") && version && *version == "13" && key && !key->empty();
}

// The head from readHead ends without its final CR LF. The last header line therefore has none
// after it, and it is reached when find gives npos.
std::optional<HandshakeRequest> parseHandshakeRequest(std::string_view head) {
  HandshakeRequest request;
  std::size_t lineEnd = head.find(CRLF);
  std::string_view line = head.substr(0, lineEnd);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // The request line must split into exactly three parts at single spaces, with a nonempty method
  // and target. "GET /wss/data HTTP/1.1" gives sp1 = 3 and sp2 = 13, so the target is substr(4, 9)
  // = "/wss/data". A leading space, a double space or a fourth part returns nullopt.
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1 || line.find(' ', sp2 + 1) != std::string_view::npos)
    return std::nullopt;
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  request.version = line.substr(sp2 + 1);
  if (!request.version.starts_with("HTTP/")) return std::nullopt;
  while (lineEnd != std::string_view::npos) {
    head.remove_prefix(lineEnd + CRLF.size());
    lineEnd = head.find(CRLF);
    line = head.substr(0, lineEnd);
    std::size_t colon = line.find(':');
    // An empty line, a line without a colon or one starting with a colon rejects the whole
    // request.
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    request.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

asio::awaitable<ServerHandshakeResult> acceptServerHandshake(ByteStream& stream, std::chrono::milliseconds timeLimit) {
  ServerHandshakeResult result;
  auto [ec, head] = co_await readHead(stream, MAX_HANDSHAKE_BYTES, timeLimit);
  if (ec) {
    result.error = ec;
    co_return result;
  }
  auto request = parseHandshakeRequest(head);
  // The 400 goes out both for an unparsable request and for a non-upgrade one. Its own write
  // result is not looked at, because the result already carries invalid_argument.
  if (!request || !request->isWebSocketUpgrade()) {
    co_await stream.writeAll("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    result.error = asio::error::invalid_argument;
    co_return result;
  }
  result.request = std::move(*request);
  const std::string response = buildHandshakeResponse(computeAcceptKey(*result.request.header("Sec-WebSocket-Key")));
  result.error = co_await stream.writeAll(response);
  co_return result;
}

}  // namespace pyxa::node
