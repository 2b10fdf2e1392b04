// The WebSocket subset both outbound channels speak, written on raw bytes:
// the opening handshake (client and server halves), frame encoding, an
// incremental frame decoder, and a connection object for either role.
//
// What the subset accepts on purpose: reserved bits, control frames longer
// than 125 bytes or without FIN, unknown opcodes (ignored) and invalid UTF-8
// in text (replaced by U+FFFD) all pass. What it refuses: a frame against the
// mask rule (close 1002 "mask mismatch") and a frame or fragmented message
// longer than WS_PROTOCOL_LIMIT_BYTES (close 1002 "protocol error").
#pragma once

#include "pyxa-node/byte_stream.hpp"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pyxa::node {

// Opcodes (the low four bits of a frame's first byte).
namespace OPCODE {
inline constexpr std::uint8_t CONTINUATION = 0x0;
inline constexpr std::uint8_t TEXT = 0x1;
inline constexpr std::uint8_t BINARY = 0x2;
inline constexpr std::uint8_t CLOSE = 0x8;
inline constexpr std::uint8_t PING = 0x9;
inline constexpr std::uint8_t PONG = 0xA;
}  // namespace OPCODE

inline constexpr std::string_view WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Largest frame, and largest fragmented message, that the decoder accepts
// (1 GiB). Anything announcing more is a protocol error; a connection's
// smaller delivery bound (maxMessageBytes) skips messages without closing.
inline constexpr std::uint64_t WS_PROTOCOL_LIMIT_BYTES = 1ull << 30;
// Most bytes a handshake request or reply may take before its blank line.
inline constexpr std::size_t MAX_HANDSHAKE_BYTES = 65536;
// Time limit for the other side's handshake reply (client) or request (server).
inline constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT{15000};
// After our close frame, how long the peer may take to end its side before
// the socket is closed by us.
inline constexpr std::chrono::milliseconds CLOSE_LINGER{5000};

// ---- handshake -----------------------------------------------------------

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

// ---- frames --------------------------------------------------------------

// A whole decoded frame; `payload` is already unmasked.
struct Frame {
  bool fin = true;
  std::uint8_t opcode = OPCODE::TEXT;
  std::string payload;
  bool masked = false;
};

struct EncodeOptions {
  std::uint8_t opcode = OPCODE::TEXT;
  bool fin = true;
  bool mask = false;  // a fresh random 4-byte key per frame
};

// The bytes of one frame. Throws std::length_error for 4 GiB or more.
std::string encodeFrame(std::string_view payload, const EncodeOptions& options = {});
// Appends one frame to `out`; `maskKey` (when given) replaces the random key,
// for tests and benchmarks that need fixed bytes.
void encodeFrameTo(std::string& out, std::string_view payload, const EncodeOptions& options,
                   const std::array<std::uint8_t, 4>* maskKey = nullptr);

// The largest frame header: the room encodeFrameInPlace needs before a payload.
inline constexpr std::size_t FRAME_HEADROOM = 14;
// Makes `buffer`'s bytes from `payloadStart` on one frame without copying
// them: the header goes into the room just before, the payload is masked in
// place. Returns where the frame begins. Throws std::invalid_argument when
// payloadStart leaves less than FRAME_HEADROOM, std::length_error for 4 GiB.
std::size_t encodeFrameInPlace(std::string& buffer, std::size_t payloadStart, const EncodeOptions& options);

// XORs `bytes` with `key`, starting at key position `offset` (byte i with key
// byte (offset + i) mod 4).
void applyMask(std::span<char> bytes, const std::array<std::uint8_t, 4>& key, std::uint64_t offset = 0);

// A frame's header, as the decoder has read it.
struct FrameHeader {
  bool fin = false;
  std::uint8_t reserved = 0;  // the three RSV bits, ignored by the subset
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t length = 0;
  std::array<std::uint8_t, 4> maskKey{};  // meaningful only when masked
};

// Receives a frame's parts from FrameDecoder::feed, in order. A member
// returning false stops decoding at once (the rest of the chunk is dropped).
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual bool onFrameStart(const FrameHeader& header) = 0;
  // The next piece of the payload, unmasked; pieces of one frame add up to header.length.
  virtual bool onFramePayload(std::string_view piece) = 0;
  virtual bool onFrameEnd() = 0;
  // A frame whose header and whole payload (unmasked) came in one chunk; by
  // default the three calls above. Sinks override it to save per-frame work.
  virtual bool onWholeFrame(const FrameHeader& header, std::string_view payload) {
    return onFrameStart(header) && (payload.empty() || onFramePayload(payload)) && onFrameEnd();
  }
};

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Incremental decoder: keeps at most one partial header (14 bytes) between
// chunks and hands payload bytes on as they arrive, so decoding is linear in
// the input however it is split.
class FrameDecoder {
 public:
  enum class Status { ok, stopped, tooLarge };

  explicit FrameDecoder(std::uint64_t limitBytes = WS_PROTOCOL_LIMIT_BYTES) : limit_(limitBytes) {}

  // Decodes `chunk`, unmasking payload bytes in place within it. tooLarge
  // when a frame announces more than the limit (the decoder is then unusable);
  // stopped when the sink asked to stop.
  Status feed(std::span<char> chunk, FrameSink& sink);

  // Every frame that `chunk` completes, whole, in order of arrival.
  // Throws DecodeError when a frame announces more than the limit.
  std::vector<Frame> push(std::string_view chunk);

  // True between frames (no partial header or payload held).
  bool idle() const { return state_ == State::header && headerLen_ == 0; }

 private:
  enum class State { header, payload, failed };
  std::uint64_t limit_;
  State state_ = State::header;
  std::array<unsigned char, 14> header_{};
  std::size_t headerLen_ = 0;
  FrameHeader current_;
  std::uint64_t remaining_ = 0;  // payload bytes still to come for current_
  std::uint64_t maskOffset_ = 0;
  Frame partial_;        // push()'s frame being collected
  std::string scratch_;  // push()'s mutable copy of the chunk
};

// ---- connection ------------------------------------------------------------

// One WebSocket connection over an established stream, after the handshake.
// Create with make(), set the handlers, then start(). Events are emitted
// synchronously on the event loop:
//   onMessage(data, binary)  a whole data message (text already UTF-8-sanitised)
//   onClose(code, reason)    once, when the connection becomes closed
//   onError(message)         a socket error or decoding failure while open
//   onSocketError(message)   a socket error, just before its onError (optional)
//   onPong()                 a pong arrived
// A client requires unmasked frames and masks its own; a server the reverse.
class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
 public:
  enum class Role { client, server };

  struct Options {
    // Messages longer than this are skipped while they are read, without
    // buffering and without closing (the data channel sets 64 MiB).
    std::uint64_t maxMessageBytes = WS_PROTOCOL_LIMIT_BYTES;
    // Larger frames or fragmented messages close with 1002 "protocol error".
    std::uint64_t protocolLimitBytes = WS_PROTOCOL_LIMIT_BYTES;
    // Size of each read from the stream.
    std::size_t readChunkBytes = 64 * 1024;
    // The peer's close reason is passed to onClose (UTF-8-sanitised); off,
    // the reason is empty as the agent's channels expect.
    bool keepPeerCloseReason = false;
  };

  struct Handlers {
    std::function<void(std::string data, bool binary)> onMessage;
    std::function<void(int code, std::string reason)> onClose;
    std::function<void(std::string message)> onError;
    std::function<void()> onPong;
    std::function<void(std::string message)> onSocketError;
  };

  static std::shared_ptr<WebSocketConnection> make(ByteStreamPtr stream, Role role, Options options);
  static std::shared_ptr<WebSocketConnection> make(ByteStreamPtr stream, Role role) {
    return make(std::move(stream), role, Options{});
  }
  ~WebSocketConnection();

  void setHandlers(Handlers handlers) { handlers_ = std::move(handlers); }
  // Starts reading; call once, after setHandlers. The connection keeps itself
  // alive until its stream is closed.
  void start();

  // Sends `text` as one text frame with FIN; dropped silently once closed.
  void send(std::string_view text);
  // Sends `buffer`'s bytes from `payloadStart` on as one text frame with FIN,
  // made in place without a copy (see encodeFrameInPlace); dropped once closed.
  void sendPrepared(std::string buffer, std::size_t payloadStart);
  // Sends an empty ping frame; dropped once closed.
  void ping();
  // Sends a close frame (code 1000 when 0), marks the connection closed, ends
  // our side once queued frames are written, and emits onClose(code, reason).
  // Does nothing when already closed. The socket is closed when the peer ends
  // its side, or after CLOSE_LINGER.
  void close(int code = 1000, std::string_view reason = {});
  // Closes the stream at once without a close frame; emits onClose(1006,
  // "socket closed") when the connection was still open.
  void abort();

  bool isClosed() const { return closed_; }
  bool isServer() const { return role_ == Role::server; }
  // Bytes queued for writing and not yet handed to the stream.
  std::size_t bufferedAmount() const { return queuedBytes_; }
  // Completes once nothing is queued any more (the last frame is being
  // written) or the connection has closed: a producer of many frames makes
  // the next one only then, so they never pile up in the queue.
  boost::asio::awaitable<void> drained();

  // For the server role and tests: a frame with any opcode/payload/FIN.
  void sendFrame(std::string_view payload, std::uint8_t opcode, bool fin = true);

 private:
  class Receiver;
  WebSocketConnection(ByteStreamPtr stream, Role role, Options options);

  boost::asio::awaitable<void> readLoop(std::shared_ptr<WebSocketConnection> self);
  boost::asio::awaitable<void> writeLoop(std::shared_ptr<WebSocketConnection> self);
  // An encoded frame: the bytes of `bytes` from `from` on.
  struct Outgoing {
    std::string bytes;
    std::size_t from = 0;
    std::string_view view() const { return std::string_view(bytes).substr(from); }
  };
  void enqueue(Outgoing frame);
  // Marks closed and emits onClose once.
  void becomeClosed(int code, std::string reason);
  // Shuts our sending side once queued frames are written, then gives the
  // peer CLOSE_LINGER to end its side.
  void endOurSide();
  void shutdownNow();
  // One onError per connection; a socket error emits onSocketError first.
  void reportError(std::string message, bool socketError = false);
  // The completion handler of the connection's loops: what escapes one goes to onError.
  std::function<void(std::exception_ptr)> escaped();

  ByteStreamPtr stream_;
  Role role_;
  Options options_;
  Handlers handlers_;
  std::unique_ptr<Receiver> receiver_;
  std::deque<Outgoing> queue_;     // encoded frames waiting for the stream
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;           // the write loop is running
  bool closed_ = false;            // no more sends or events
  bool endAfterWrites_ = false;    // shut our side down once the queue drains
  bool started_ = false;
  bool errorReported_ = false;     // one onError per connection
  boost::asio::steady_timer lingerTimer_;
  boost::asio::steady_timer drainSignal_;  // never expires: cancelled to wake drained()
};

}  // namespace pyxa::node
