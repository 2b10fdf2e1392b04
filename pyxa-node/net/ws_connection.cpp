#include "pyxa-node/net/ws_connection.hpp"

#include "common/escaped.hpp"
#include "common/utf8.hpp"
#include "platform/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pyxa::node {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Most bytes written at once: small frames gathered, or a piece of a made one.
constexpr std::size_t BATCH_BYTES = 256 * 1024;
// A control frame's payload may not be longer.
constexpr std::uint64_t MAX_CONTROL_PAYLOAD = 125;

bool isClosedStreamError(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// Turns decoded frames into the connection's events.
class WebSocketConnection::Receiver final : public FrameSink {
 public:
  explicit Receiver(WebSocketConnection& c) : conn_(c), decoder_(c.options_.protocolLimitBytes) {}

  FrameDecoder::Status feed(std::span<char> chunk) { return decoder_.feed(chunk, *this); }

  bool onFrameStart(const FrameHeader& h) override {
    if (conn_.closed_) return false;
    if (h.masked != conn_.isServer()) {
      conn_.close(1002, "mask mismatch");
      return false;
    }
    header_ = h;
    if (h.opcode == OPCODE::CLOSE || h.opcode == OPCODE::PING || h.opcode == OPCODE::PONG) {
      if (h.length > MAX_CONTROL_PAYLOAD) {
        conn_.reportError("control frame longer than " + std::to_string(MAX_CONTROL_PAYLOAD) + " bytes");
        conn_.close(1002, "protocol error");
        return false;
      }
      kind_ = Kind::control;
      control_.clear();
      return true;
    }
    if (h.opcode == OPCODE::TEXT || h.opcode == OPCODE::BINARY) {
      // A new message drops one still unfinished.
      inMessage_ = true;
      messageOpcode_ = h.opcode;
      messageBytes_ = 0;
      skipping_ = false;
      std::string().swap(message_);
    } else if (h.opcode != OPCODE::CONTINUATION || !inMessage_) {
      kind_ = Kind::ignored;  // unknown opcodes, and continuations of nothing
      return true;
    }
    kind_ = Kind::data;
    messageBytes_ += h.length;
    if (messageBytes_ > conn_.options_.protocolLimitBytes) {
      conn_.reportError("message larger than " + std::to_string(conn_.options_.protocolLimitBytes) + " bytes");
      conn_.close(1002, "protocol error");
      return false;
    }
    if (messageBytes_ > conn_.options_.maxMessageBytes) {
      skipping_ = true;
      std::string().swap(message_);
    } else if (message_.capacity() < messageBytes_) {
      // Grow ahead of the payload, but never trust a size that has not arrived.
      constexpr std::uint64_t AHEAD = 64ull << 20;
      std::uint64_t want = std::max<std::uint64_t>(messageBytes_, message_.capacity() * 2);
      message_.reserve(static_cast<std::size_t>(std::min(want, message_.size() + AHEAD)));
      platform::preferHugePages(message_.data() + message_.size(), message_.capacity() - message_.size());
    }
    return true;
  }

  bool onFramePayload(std::string_view piece) override {
    if (kind_ == Kind::control) control_.append(piece);
    else if (kind_ == Kind::data && !skipping_) message_.append(piece);
    return true;
  }

  bool onFrameEnd() override {
    if (kind_ == Kind::control) return onControl();
    if (kind_ == Kind::data && header_.fin) {
      inMessage_ = false;
      if (skipping_) {
        skipping_ = false;
        return true;
      }
      std::string data;
      data.swap(message_);
      const bool binary = messageOpcode_ != OPCODE::TEXT;
      if (!binary && !utf8::isValid(data)) data = utf8::decodeReplacing(data);  // valid text is not copied
      if (conn_.handlers_.onMessage) conn_.handlers_.onMessage(std::move(data), binary);
      return !conn_.closed_;
    }
    return true;
  }

 private:
  enum class Kind { data, control, ignored };

  bool onControl() {
    switch (header_.opcode) {
      case OPCODE::CLOSE: {
        int code = 1005;
        if (control_.size() >= 2)
          code = static_cast<unsigned char>(control_[0]) << 8 | static_cast<unsigned char>(control_[1]);
        // No close frame in answer: the peer's close ends the connection here.
        std::string reason;
        if (conn_.options_.keepPeerCloseReason && control_.size() > 2)
          reason = utf8::decodeReplacing(std::string_view(control_).substr(2));
        conn_.becomeClosed(code, std::move(reason));
        conn_.endOurSide();
        return false;
      }
      case OPCODE::PING:
        conn_.sendUrgent(control_, OPCODE::PONG);
        return true;
      default:
        if (conn_.handlers_.onPong) conn_.handlers_.onPong();
        return !conn_.closed_;
    }
  }

  WebSocketConnection& conn_;
  FrameDecoder decoder_;
  FrameHeader header_;
  Kind kind_ = Kind::ignored;
  std::string control_;
  bool inMessage_ = false;
  std::uint8_t messageOpcode_ = 0;
  std::uint64_t messageBytes_ = 0;  // announced so far, all fragments
  bool skipping_ = false;           // over maxMessageBytes: read and dropped
  std::string message_;
};

WebSocketConnection::WebSocketConnection(ByteStreamPtr stream, Role role, Options options)
    : stream_(std::move(stream)),
      role_(role),
      options_(options),
      lingerTimer_(stream_->get_executor()),
      drainSignal_(stream_->get_executor(), asio::steady_timer::time_point::max()) {
  receiver_ = std::make_unique<Receiver>(*this);
}

WebSocketConnection::~WebSocketConnection() = default;

std::shared_ptr<WebSocketConnection> WebSocketConnection::make(ByteStreamPtr stream, Role role, Options options) {
  return std::shared_ptr<WebSocketConnection>(new WebSocketConnection(std::move(stream), role, options));
}

// What escapes one of the loops (a handler that threw, memory running out)
// is reported and ends the connection: a loop stopped half-way leaves a
// connection that looks open but never reads or writes again.
std::function<void(std::exception_ptr)> WebSocketConnection::escaped() {
  return reportEscaped([self = shared_from_this()](const std::string& what) {
    self->reportError(what);
    self->abort();
  });
}

void WebSocketConnection::start() {
  if (started_) return;
  started_ = true;
  asio::co_spawn(stream_->get_executor(), readLoop(shared_from_this()),
                 [self = shared_from_this(), report = escaped()](std::exception_ptr e) mutable {
                   report(e);
                   self->stopReading();
                 });
}

void WebSocketConnection::stopReading() {
  stream_->close();
  lingerTimer_.cancel();
  // Handlers may hold the connection's owner; let go of them now that no
  // further event can come.
  handlers_ = Handlers{};
}

asio::awaitable<void> WebSocketConnection::readLoop(std::shared_ptr<WebSocketConnection> /*keepAlive*/) {
  std::string buffer(std::max<std::size_t>(options_.readChunkBytes, 1024), '\0');
  for (;;) {
    auto [ec, n] = co_await stream_->readSome(asio::buffer(buffer));
    received_ += n;
    if (ec) {
      if (!closed_) {
        if (!isClosedStreamError(ec)) reportError(ec.message(), true);
        becomeClosed(1006, "socket closed");
      }
      break;
    }
    if (closed_) continue;  // after our close: drain until the peer ends its side
    if (receiver_->feed(std::span<char>(buffer.data(), n)) == FrameDecoder::Status::tooLarge && !closed_) {
      reportError("frame larger than " + std::to_string(options_.protocolLimitBytes) + " bytes");
      close(1002, "protocol error");
    }
  }
}

void WebSocketConnection::enqueue(Outgoing frame) {
  queuedBytes_ += frame.size();
  queue_.push_back(std::move(frame));
  startWriting();
}

void WebSocketConnection::startWriting() {
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(stream_->get_executor(), writeLoop(shared_from_this()), escaped());
  }
}

asio::awaitable<void> WebSocketConnection::writeLoop(std::shared_ptr<WebSocketConnection> /*keepAlive*/) {
  Outgoing batch;
  while (!queue_.empty()) {
    // Small frames go out together; a large or made one on its own, without a copy.
    if (queue_.front().size() >= BATCH_BYTES || queue_.size() == 1 || queue_.front().make) {
      batch = std::move(queue_.front());
      queue_.pop_front();
    } else {
      batch.bytes.clear();
      batch.from = 0;
      batch.make = nullptr;
      batch.madeLength = 0;
      while (!queue_.empty() && !queue_.front().make && batch.bytes.size() + queue_.front().size() <= BATCH_BYTES) {
        batch.bytes.append(queue_.front().view());
        queue_.pop_front();
      }
    }
    queuedBytes_ -= batch.size();
    if (queue_.empty()) drainSignal_.cancel();
    if (error_code ec = batch.make ? co_await writeMade(batch) : co_await stream_->writeAll(batch.view(), &sent_)) {
      if (!closed_ && !isClosedStreamError(ec)) reportError(ec.message(), true);
      queue_.clear();
      queuedBytes_ = 0;
      stream_->close();  // the read loop then reports the closing
      break;
    }
  }
  writing_ = false;
  if (endAfterWrites_ && stream_->isOpen()) shutdownNow();
}

// Each piece is made, masked and written in one buffer, which stays in the
// cache between the three; the header goes out with the first piece.
asio::awaitable<error_code> WebSocketConnection::writeMade(Outgoing& frame) {
  std::string piece(frame.view());
  piece.reserve(piece.size() + static_cast<std::size_t>(std::min<std::uint64_t>(frame.madeLength, BATCH_BYTES)));
  if (frame.madeLength == 0) co_return co_await stream_->writeAll(piece, &sent_);
  for (std::uint64_t done = 0; done < frame.madeLength; piece.clear()) {
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(frame.madeLength - done, BATCH_BYTES));
    const std::size_t start = piece.size();
    frame.make(piece, room);
    const std::size_t made = piece.size() - start;
    if (made == 0 || made > room) throw std::logic_error("a made frame's payload does not fit its length");
    if (role_ == Role::client) applyMask(std::span<char>(piece).subspan(start), frame.maskKey, done);
    done += made;
    if (error_code ec = co_await stream_->writeAll(piece, &sent_)) co_return ec;
  }
  frame.make = nullptr;  // what it was made from goes now
  co_return error_code{};
}

void WebSocketConnection::send(std::string_view text) { sendFrame(text, OPCODE::TEXT); }

void WebSocketConnection::sendPrepared(std::string buffer, std::size_t payloadStart) {
  if (closed_) return;
  const std::size_t from = encodeFrameInPlace(buffer, payloadStart, EncodeOptions{OPCODE::TEXT, true, role_ == Role::client});
  Outgoing frame;
  frame.bytes = std::move(buffer);
  frame.from = from;
  enqueue(std::move(frame));
}

void WebSocketConnection::sendMade(std::uint64_t length, PayloadMaker make) {
  if (closed_) return;
  Outgoing frame;
  frame.maskKey = appendFrameHeader(frame.bytes, length, EncodeOptions{OPCODE::TEXT, true, role_ == Role::client});
  frame.madeLength = length;
  frame.make = std::move(make);
  enqueue(std::move(frame));
}

void WebSocketConnection::ping() { sendUrgent({}, OPCODE::PING); }

void WebSocketConnection::sendUrgent(std::string_view payload, std::uint8_t opcode) {
  if (closed_) return;
  // Urgent frames sit at the front of the queue, in the order they came.
  auto end = queue_.begin();
  while (end != queue_.end() && end->urgent != 0) {
    if (end->urgent == opcode) {
      if (opcode == OPCODE::PING) return;  // one ping of ours waits already
      // Only the latest ping is answered: its pong takes the waiting one's place.
      queuedBytes_ -= end->size();
      end->bytes.clear();
      encodeFrameTo(end->bytes, payload, EncodeOptions{opcode, true, role_ == Role::client});
      queuedBytes_ += end->size();
      return;
    }
    ++end;
  }
  Outgoing frame;
  frame.urgent = opcode;
  encodeFrameTo(frame.bytes, payload, EncodeOptions{opcode, true, role_ == Role::client});
  queuedBytes_ += frame.size();
  queue_.insert(end, std::move(frame));
  startWriting();
}

void WebSocketConnection::sendFrame(std::string_view payload, std::uint8_t opcode, bool fin) {
  if (closed_) return;
  Outgoing frame;
  encodeFrameTo(frame.bytes, payload, EncodeOptions{opcode, fin, role_ == Role::client});
  enqueue(std::move(frame));
}

void WebSocketConnection::close(int code, std::string_view reason) {
  if (closed_) return;
  if (code == 0) code = 1000;
  std::string payload;
  payload += static_cast<char>((code >> 8) & 0xFF);
  payload += static_cast<char>(code & 0xFF);
  payload.append(reason);
  sendFrame(payload, OPCODE::CLOSE);
  auto self = shared_from_this();
  closed_ = true;
  endOurSide();
  if (handlers_.onClose) handlers_.onClose(code, std::string(reason));
}

void WebSocketConnection::abort() {
  auto self = shared_from_this();
  queue_.clear();
  queuedBytes_ = 0;
  stream_->close();
  becomeClosed(1006, "socket closed");
}

void WebSocketConnection::becomeClosed(int code, std::string reason) {
  if (closed_) return;
  auto self = shared_from_this();
  closed_ = true;
  drainSignal_.cancel();
  if (handlers_.onClose) handlers_.onClose(code, std::move(reason));
}

asio::awaitable<void> WebSocketConnection::drained() {
  auto self = shared_from_this();  // the connection outlives the wait
  while (queuedBytes_ > 0 && !closed_) co_await drainSignal_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void WebSocketConnection::reportError(std::string message, bool socketError) {
  if (errorReported_) return;
  errorReported_ = true;
  auto self = shared_from_this();
  if (socketError && handlers_.onSocketError) handlers_.onSocketError(message);
  if (handlers_.onError) handlers_.onError(std::move(message));
}

void WebSocketConnection::endOurSide() {
  if (endAfterWrites_) return;
  endAfterWrites_ = true;
  if (!writing_) shutdownNow();
}

void WebSocketConnection::shutdownNow() {
  stream_->shutdownSend();
  // Without a reader (never started) nobody waits for the peer's end.
  if (!started_) {
    stream_->close();
    return;
  }
  lingerTimer_.expires_after(CLOSE_LINGER);
  lingerTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->stream_->close();
  });
}

}  // namespace pyxa::node
