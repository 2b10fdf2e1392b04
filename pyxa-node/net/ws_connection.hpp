// One WebSocket connection of the subset over an established stream, for
// either role: reading and reassembling messages, answering pings, the
// closing handshake and a write queue that producers can wait on.
//
// What it refuses: a frame against the mask rule (close 1002 "mask mismatch"),
// a control frame longer than 125 bytes and a frame or fragmented message
// longer than the protocol limit (close 1002 "protocol error"). Invalid UTF-8
// in text is replaced by U+FFFD and unknown opcodes are ignored.
//
// Pings and pongs go out ahead of every frame still waiting, right after the
// one being written; a pong waiting to be sent is replaced by the answer to a
// newer ping, so a peer that pings and does not read costs one pong at most.
#pragma once

#include "pyxa-node/net/byte_stream.hpp"
#include "pyxa-node/net/ws_frame.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pyxa::node {

// After our close frame, how long the peer may take to end its side before
// the socket is closed by us.
inline constexpr std::chrono::milliseconds CLOSE_LINGER{5000};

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
  // Appends the payload's next bytes to `out`: at least one and at most `room`.
  using PayloadMaker = std::function<void(std::string& out, std::size_t room)>;
  // Sends one text frame with FIN of `length` payload bytes that `make` makes
  // a piece at a time while the frame is written, so that a large payload is
  // never held whole (only what it is made from); dropped once closed.
  void sendMade(std::uint64_t length, PayloadMaker make);
  // Sends an empty ping frame next, after the frame being written; dropped
  // once closed, and while another ping of ours still waits to be sent.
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
  // What has moved on the stream so far: bytes read from it, bytes it has
  // taken for writing and whether a write is under way.
  struct Traffic {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    bool writing = false;
  };
  Traffic traffic() const { return {received_, sent_, writing_}; }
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
  // An encoded frame: the bytes of `bytes` from `from` on; for a made
  // frame, its header, followed by the `madeLength` bytes that `make` makes.
  struct Outgoing {
    std::string bytes;
    std::size_t from = 0;
    PayloadMaker make;
    std::uint64_t madeLength = 0;
    std::array<std::uint8_t, 4> maskKey{};
    std::uint8_t urgent = 0;  // PING or PONG for a frame that goes ahead of the queue
    std::string_view view() const { return std::string_view(bytes).substr(from); }
    std::uint64_t size() const { return view().size() + madeLength; }
  };
  // Writes the made payload of `frame`, whose header is written.
  boost::asio::awaitable<boost::system::error_code> writeMade(Outgoing& frame);
  void enqueue(Outgoing frame);
  // A ping or pong of `payload`: ahead of every frame still waiting; a pong
  // replaces one still waiting, a ping is dropped while one waits.
  void sendUrgent(std::string_view payload, std::uint8_t opcode);
  void startWriting();
  // Marks closed and emits onClose once.
  void becomeClosed(int code, std::string reason);
  // Shuts our sending side once queued frames are written, then gives the
  // peer CLOSE_LINGER to end its side.
  void endOurSide();
  void shutdownNow();
  // One onError per connection; a socket error emits onSocketError first.
  void reportError(std::string message, bool socketError = false);
  // The completion handler of the connection's loops: what escapes one goes
  // to onError and aborts the connection.
  std::function<void(std::exception_ptr)> escaped();
  // After the read loop: closes the stream and lets go of the handlers.
  void stopReading();

  ByteStreamPtr stream_;
  Role role_;
  Options options_;
  Handlers handlers_;
  std::unique_ptr<Receiver> receiver_;
  std::deque<Outgoing> queue_;     // encoded frames waiting for the stream
  std::size_t queuedBytes_ = 0;
  std::uint64_t received_ = 0;     // bytes read from the stream
  std::uint64_t sent_ = 0;         // bytes the stream has taken for writing
  bool writing_ = false;           // the write loop is running
  bool closed_ = false;            // no more sends or events
  bool endAfterWrites_ = false;    // shut our side down once the queue drains
  bool started_ = false;
  bool errorReported_ = false;     // one onError per connection
  boost::asio::steady_timer lingerTimer_;
  boost::asio::steady_timer drainSignal_;  // never expires: cancelled to wake drained()
};

}  // namespace pyxa::node
