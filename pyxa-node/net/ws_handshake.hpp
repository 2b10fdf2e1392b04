// The opening handshake of the WebSocket subset: the client's upgrade
// request and its judgement of the reply, and the server half that answers
// 101 or 400. The reply's headers other than the status line are not checked.
#pragma once

#include "pyxa-node/net/byte_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pyxa::node {

inline constexpr std::string_view WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Most bytes a handshake request or reply may take before its blank line.
inline constexpr std::size_t MAX_HANDSHAKE_BYTES = 65536;
// Time limit for the other side's handshake reply (client) or request (server).
inline constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT{15000};

// 16 random bytes in base64 (24 characters); a new key for every handshake.
std::string generateClientKey();

// The client's upgrade request: GET line, Host, Upgrade, Connection,
// Sec-WebSocket-Key, Sec-WebSocket-Version 13, the extra headers in order,
// then the blank line.
std::string buildHandshakeRequest(std::string_view hostText, std::string_view path, std::string_view key,
                                  const std::vector<std::pair<std::string, std::string>>& extraHeaders = {});

// base64(SHA-1(key + WS_GUID)), 28 characters.
std::string computeAcceptKey(std::string_view clientKey);

// "HTTP/1.1 101 Switching Protocols" with Upgrade, Connection and
// Sec-WebSocket-Accept, then the blank line.
std::string buildHandshakeResponse(std::string_view acceptKey);

// How the client half of the handshake ended.
struct ClientHandshakeResult {
  enum class Outcome {
    accepted,  // status line began "HTTP/1.1 101"; bytes after the blank line were given back to the stream
    rejected,  // another reply; `firstLine` holds its first line (the caller destroys the stream)
    failed     // the stream failed, ended, timed out or the reply outgrew MAX_HANDSHAKE_BYTES; see `error`
  };
  Outcome outcome = Outcome::failed;
  std::string firstLine;              // the reply's first line (up to the first CR LF), as utf8::text reads it
  boost::system::error_code error;    // set when failed: eof, timed_out, message_size or the socket's error
};

// Writes the upgrade request for `hostText` and `path` with a fresh key,
// collects the reply up to its blank line and judges only its status line.
// The reply's other headers are not compared with anything.
boost::asio::awaitable<ClientHandshakeResult> performClientHandshake(
    ByteStream& stream, std::string_view hostText, std::string_view path,
    std::chrono::milliseconds timeLimit = HANDSHAKE_TIMEOUT);

// A client's upgrade request as a server reads it.
struct HandshakeRequest {
  std::string method;                                        // "GET"
  std::string target;                                        // path and query, e.g. "/wss/data"
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
  // True for GET with "Upgrade: websocket", a "Connection" naming "upgrade",
  // Sec-WebSocket-Version 13 and a Sec-WebSocket-Key.
  bool isWebSocketUpgrade() const;
};

// Parses the bytes before the blank line of a request; nullopt when the
// request line or a header line is malformed.
std::optional<HandshakeRequest> parseHandshakeRequest(std::string_view head);

struct ServerHandshakeResult {
  boost::system::error_code error;  // set when no valid upgrade request arrived (the 400 is already sent)
  HandshakeRequest request;         // the request, when error is clear
};

// Server half: reads one request (bytes after its blank line are given back
// to the stream), answers 101 with the accept key when it is a WebSocket
// upgrade, else "400 Bad Request" and an error (invalid_argument). The caller
// may look at request.target and then create a server-role connection.
boost::asio::awaitable<ServerHandshakeResult> acceptServerHandshake(
    ByteStream& stream, std::chrono::milliseconds timeLimit = HANDSHAKE_TIMEOUT);

}  // namespace pyxa::node
