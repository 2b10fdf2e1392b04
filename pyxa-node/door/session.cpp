#include "pyxa-node/door/session.hpp"

#include "pyxa-node/net/byte_stream.hpp"
#include "pyxa-node/door/request.hpp"
#include "pyxa-node/door/tls.hpp"
#include "pyxa-node/logger.hpp"
#include "platform/platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace pyxa::node {

namespace {

constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
// The HTTP facility's own time limits.
constexpr std::chrono::seconds TLS_ACCEPT_LIMIT{30};
constexpr std::chrono::seconds FIRST_HEAD_LIMIT{60};
constexpr std::chrono::seconds BODY_LIMIT_TIME{300};
constexpr std::chrono::seconds CLOSE_LINGER_TIME{2};
// Room for the first read of a request's head.
constexpr std::size_t HEAD_READ_BYTES = 4096;
// Most read buffer an idle connection keeps.
constexpr std::size_t IDLE_READ_BUFFER = 16 * 1024;
// Room for each read of a body: Beast reads at most this much at a time, and
// only as much as the buffer has room for.
constexpr std::size_t BODY_READ_BYTES = 64 * 1024;
// Most of the output one write hands to the socket: each write that ends
// shows that the workstation takes bytes (see outputStall).
constexpr std::size_t WRITE_SLICE_BYTES = 256 * 1024;

std::string_view view(beast::string_view s) { return std::string_view(s.data(), s.size()); }

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

bool validHeaderValue(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// A request body read into one string reserved for its declared length
// (Beast's string_body grows it and zeroes each piece before the copy).
struct BodyBytes {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (!length) return;
      body_.reserve(static_cast<std::size_t>(*length));
      platform::preferHugePages(body_.data(), body_.capacity());
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (const auto piece : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(piece.data()), piece.size());
        n += piece.size();
      }
      return n;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// What escapes a connection's coroutine goes to the door's log. Started for
// every request, so the prefix is made only when something escaped.
auto faultLog(const std::shared_ptr<DoorLink>& door) {
  return reportEscaped([door](const std::string& what) { door->log->error(std::string(DOOR_FAULT), what); });
}

class SessionResponse;

// What a response needs of its connection, whatever the transport.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void send(std::string_view bytes) = 0;
  // While held, send() only queues, into room for `bytes` more; release
  // writes what is queued at once (a whole answer, without waiting for the
  // loop's next turn).
  virtual void holdWrites(std::size_t bytes) = 0;
  virtual void releaseWrites() = 0;
  // The current response is complete; keep the connection for the next
  // request, or close it once the queued bytes are written.
  virtual void responseFinished(bool keepAlive) = 0;
  virtual void kill() = 0;
  // True when `bytes` more of the answer may wait for the workstation
  // (EntryDoorOptions::answerBacklogBytes, doorBacklogBytes); an answer's
  // `first` piece is held to the door's bound only.
  virtual bool mayQueue(std::size_t bytes, bool first) const = 0;
};

class SessionResponse final : public WorkstationResponse {
 public:
  SessionResponse(std::shared_ptr<SessionBase> session, bool head, unsigned version, bool keepAlive)
      : session_(std::move(session)), head_(head), version_(version), keepAlive_(keepAlive) {}

  bool headersSent() const override { return headSent_; }
  bool finished() const override { return finished_; }

  bool writeHead(int status, const HeaderList& headers) override {
    if (finished_ || headSent_) return false;
    if (status < 200 || status > 999) return false;
    std::optional<std::uint64_t> length;
    bool hasConnection = false;
    for (const auto& [name, value] : headers) {
      if (!validHeaderName(name) || !validHeaderValue(value)) return false;
      if (beast::iequals(name, "content-length")) {
        std::uint64_t n = 0;
        const auto v = trimBlanks(value);
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || p != v.data() + v.size()) return false;
        length = n;
      } else if (beast::iequals(name, "connection")) {
        hasConnection = true;
        if (lowerAscii(value).find("close") != std::string::npos) keepAlive_ = false;
      }
    }
    bodyAllowed_ = !head_ && status != 204 && status != 304;
    thread_local std::string out;  // its room serves every head
    out.clear();
    char number[8];
    out += "HTTP/1.1 ";
    out.append(number, std::to_chars(number, number + sizeof number, status).ptr);
    out += ' ';
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    const std::string_view reasonText(reason.data(), reason.size());
    out += reasonText.empty() || reasonText == "<unknown-status>" ? std::string_view("Unknown") : reasonText;
    out += "\r\n";
    for (const auto& [name, value] : headers) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    if (length) {
      remaining_ = bodyAllowed_ ? *length : 0;
    } else if (bodyAllowed_) {
      if (version_ >= 11) {
        chunked_ = true;
        out += "transfer-encoding: chunked\r\n";
      } else {
        keepAlive_ = false;  // the body ends with the connection
      }
    }
    if (!keepAlive_ && !hasConnection) out += "connection: close\r\n";
    out += "\r\n";
    headSent_ = true;
    session_->send(out);
    return true;
  }

  bool write(std::string_view piece) override {
    if (finished_) return false;
    if (!headSent_ && !writeHead(200, {})) return false;
    if (!bodyAllowed_ || piece.empty()) return true;
    if (!session_->mayQueue(piece.size(), !bodyBegun_)) {
      behind_ = true;
      return false;
    }
    bodyBegun_ = true;
    if (chunked_) {
      char size[20];
      auto [p, ec] = std::to_chars(size, size + sizeof size, piece.size(), 16);
      std::memcpy(p, "\r\n", 2);
      session_->send(std::string_view(size, static_cast<std::size_t>(p + 2 - size)));
      session_->send(piece);
      session_->send("\r\n");
    } else if (remaining_) {
      // Bytes past a declared length would corrupt the next response.
      if (piece.size() > *remaining_) {
        piece = piece.substr(0, *remaining_);
        keepAlive_ = false;
      }
      *remaining_ -= piece.size();
      session_->send(piece);
    } else {
      session_->send(piece);
    }
    return true;
  }

  bool end(std::string_view body) override {
    if (finished_) return false;
    if (!headSent_ && !writeHead(200, {{"content-length", std::to_string(body.size())}})) return false;
    if (!write(body)) return false;
    if (chunked_) session_->send("0\r\n\r\n");
    if (remaining_ && *remaining_ > 0) keepAlive_ = false;  // short body: only a close tells the workstation
    finished_ = true;
    onGone_ = nullptr;
    auto session = std::move(session_);
    session->responseFinished(keepAlive_);
    return true;
  }

  bool respond(int status, const HeaderList& headers, std::string_view body) override {
    if (finished_ || headSent_) return false;
    const std::shared_ptr<SessionBase> session = session_;  // end() lets go of it
    std::size_t bytes = 64 + body.size();  // the status line and what writeHead adds
    for (const auto& [name, value] : headers) bytes += name.size() + value.size() + 4;
    session->holdWrites(bytes);
    const bool done = writeHead(status, headers) && end(body);
    session->releaseWrites();
    return done;
  }

  void abort() override {
    if (finished_) return;
    finished_ = true;
    onGone_ = nullptr;
    auto session = std::move(session_);
    session->kill();
  }

  void onGone(std::function<void()> callback) override { onGone_ = std::move(callback); }

  bool fellBehind() const override { return behind_; }

  // The workstation went away before the response finished.
  void notifyGone() {
    if (finished_) return;
    finished_ = true;
    session_.reset();
    if (auto callback = std::move(onGone_)) callback();
  }

 private:
  std::shared_ptr<SessionBase> session_;  // dropped once finished
  bool head_;
  unsigned version_;
  bool keepAlive_;
  bool headSent_ = false;
  bool finished_ = false;
  bool bodyAllowed_ = true;
  bool chunked_ = false;
  bool bodyBegun_ = false;
  bool behind_ = false;  // a piece was refused: the workstation is too far behind
  std::optional<std::uint64_t> remaining_;  // declared body bytes still to write
  std::function<void()> onGone_;
};


template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool tls = !std::is_same_v<Stream, tcp::socket>;

  template <class... Args>
  Session(std::shared_ptr<DoorLink> door, std::shared_ptr<asio::ssl::context> ctx, std::string peer, Args&&... args)
      : door_(std::move(door)),
        ctx_(std::move(ctx)),
        peer_(std::move(peer)),
        stream_(std::forward<Args>(args)...),
        watchdog_(stream_.get_executor(), Clock::time_point::max()),
        signal_(stream_.get_executor(), Clock::time_point::max()) {}
  ~Session() override { door_->outputBytes -= counted_; }

  void begin() {
    auto self = this->shared_from_this();
    armWatchdog();
    asio::co_spawn(stream_.get_executor(), run(self), faultLog(door_));
  }

  // Bytes sent in one turn of the loop (a head and its body) go out in one
  // write: the first send only schedules the write.
  void send(std::string_view bytes) override {
    if (closed_) return;
    pendingOut_ += bytes;
    recount();
    if (writing_ || flushScheduled_ || held_) return;
    flushScheduled_ = true;
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->flushScheduled_ = false;
      if (self->closed_ || self->writing_) return;
      if (!self->pendingOut_.empty()) {
        self->writeNext();
      } else if (self->closeAfterWrites_) {
        self->gracefulClose();
      }
    });
  }

  void holdWrites(std::size_t bytes) override {
    held_ = true;
    pendingOut_.reserve(pendingOut_.size() + bytes);
  }

  // Over TLS a small answer is written at once when the socket takes it
  // whole: neither a scheduled flush nor a write's completion waits for
  // another turn of the loop.
  void releaseWrites() override {
    held_ = false;
    if (closed_ || writing_ || flushScheduled_ || pendingOut_.empty()) return;
    if constexpr (tls) {
      boost::system::error_code ec;
      if (stream_.writeNow(asio::buffer(pendingOut_), ec)) {
        pendingOut_.clear();
        recount();
        return afterWrites();
      }
      if (ec) return kill();
    }
    writeNext();  // the rest as usual (a TLS write is resumed with the same bytes)
  }

  void responseFinished(bool keepAlive) override {
    current_.reset();
    if (!keepAlive) {
      closeAfterWrites_ = true;
    } else {
      setDeadline(Clock::now() + door_->keepAliveIdle);
    }
    if (outputIdle()) afterWrites();  // its last piece is already written
    signal_.cancel();
  }

  void kill() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    lowest().close(ec);
    watchdog_.cancel();
    signal_.cancel();
    std::string().swap(pendingOut_);  // the write in flight, if any, ends with an error
    recount();
    if (auto res = std::move(current_)) res->notifyGone();
  }

  // The channel never waits for one workstation: an answer's pieces wait
  // here, up to a bound per answer and one for the door.
  bool mayQueue(std::size_t bytes, bool first) const override {
    if (!first && waiting() + bytes > door_->answerBacklogBytes) return false;
    return door_->outputBytes + bytes <= door_->doorBacklogBytes;
  }

 private:
  tcp::socket& lowest() {
    if constexpr (tls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  // Nothing is being written or waits to be.
  bool outputIdle() const { return !writing_ && !flushScheduled_ && pendingOut_.empty(); }

  // Output not yet taken by the socket.
  std::size_t waiting() const { return inFlight_.size() - inFlightAt_ + pendingOut_.size(); }
  // Keeps the door's sum of waiting output up to date with this connection's.
  void recount() {
    const std::size_t now = waiting();
    door_->outputBytes = door_->outputBytes - counted_ + now;
    counted_ = now;
  }

  // The watchdog is moved only to an earlier time: a later deadline (each
  // request sets a few) costs nothing until the earlier wait ends.
  void setDeadline(Clock::time_point t) {
    deadline_ = t;
    if (t < watchdog_.expiry()) watchdog_.expires_at(t);
  }

  // A plain handler rather than a coroutine: an idle connection keeps less.
  // A workstation that is still taking its output outlives the connection's
  // time limit until it has taken nothing for the door's outputStall.
  void armWatchdog() {
    watchdog_.async_wait([self = this->shared_from_this()](boost::system::error_code) {
      if (self->closed_) return;
      Clock::time_point due = self->deadline_;
      if (!self->outputIdle()) due = std::max(due, self->lastOutput_ + self->door_->outputStall);
      if (Clock::now() >= due) return self->kill();
      self->watchdog_.expires_at(due);
      self->armWatchdog();
    });
  }

  // The two output buffers trade places, so a streamed answer reuses their
  // room; both are given back once nothing waits and no response is under
  // way. A large output goes out a slice per write, each write's end a sign
  // that the workstation takes bytes.
  void writeNext() {
    writing_ = true;
    lastOutput_ = Clock::now();
    if (inFlightAt_ == inFlight_.size()) {
      inFlight_.clear();
      inFlightAt_ = 0;
      inFlight_.swap(pendingOut_);
    }
    const std::size_t n = std::min(inFlight_.size() - inFlightAt_, WRITE_SLICE_BYTES);
    asio::async_write(stream_, asio::buffer(inFlight_.data() + inFlightAt_, n), BulkWrites(),
                      [self = this->shared_from_this()](boost::system::error_code ec, std::size_t written) {
                        self->writing_ = false;
                        self->inFlightAt_ += written;
                        if (ec) {
                          self->inFlight_.clear();
                          self->inFlightAt_ = 0;
                          self->recount();
                          return self->kill();
                        }
                        self->recount();
                        if (self->waiting() > 0) {
                          self->writeNext();
                        } else {
                          self->afterWrites();
                        }
                      });
  }

  // Everything queued is written. The output's room is kept while a response
  // is under way, for its next pieces. A connection that waits for its next
  // request has its keep-alive time from its last byte written.
  void afterWrites() {
    if (!current_) {
      releaseOutput();
      if (!closeAfterWrites_) deadline_ = std::max(deadline_, Clock::now() + door_->keepAliveIdle);
    }
    if (closeAfterWrites_) gracefulClose();
  }

  void releaseOutput() {
    std::string().swap(inFlight_);
    inFlightAt_ = 0;
    std::string().swap(pendingOut_);
    recount();
    if constexpr (tls) stream_.releaseBuffers();
  }

  // Ends our side after the last byte; the watchdog closes the socket if the
  // workstation does not close its side soon.
  void gracefulClose() {
    if (closed_) return;
    boost::system::error_code ec;
    lowest().shutdown(tcp::socket::shutdown_send, ec);
    setDeadline(Clock::now() + CLOSE_LINGER_TIME);
  }

  std::shared_ptr<SessionResponse> makeResponse(bool head, unsigned version, bool keepAlive) {
    return std::make_shared<SessionResponse>(this->shared_from_this(), head, version, keepAlive);
  }

  asio::awaitable<void> run([[maybe_unused]] std::shared_ptr<Session> self) {
    if constexpr (tls) {
      setDeadline(Clock::now() + TLS_ACCEPT_LIMIT);
      auto [ec] = co_await stream_.async_handshake(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (!closed_) door_->faults.note(*door_->log, peer_, "TLS-рукопожатие не удалось", ec);
        kill();
        co_return;
      }
    }
    setDeadline(Clock::now() + FIRST_HEAD_LIMIT);
    co_await serve(std::move(self));
  }

  // Reads and handles requests. A connection that waits for its next request
  // keeps little: over TLS this coroutine ends, without a read buffer or a
  // parser, and a new one starts once the request's first bytes are there;
  // a plain one lets go of a read buffer that a body made large.
  asio::awaitable<void> serve(std::shared_ptr<Session> self) {
    for (;;) {
      if (buffer_.size() == 0) {
        if constexpr (tls) {
          buffer_.shrink_to_fit();
          if (!stream_.readable()) {
            // A failed wait is the read's to report.
            stream_.async_wait_readable([self](boost::system::error_code) {
              if (!self->closed_)
                asio::co_spawn(self->stream_.get_executor(), self->serve(self), faultLog(self->door_));
            });
            co_return;
          }
        } else if (buffer_.capacity() > IDLE_READ_BUFFER) {
          buffer_.shrink_to_fit();
        }
      }
      auto parser = std::make_unique<http::request_parser<http::empty_body>>();
      parser->header_limit(MAX_HEADER_BYTES);
      parser->eager(false);
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());  // the body's size is judged below
      boost::system::error_code ec;
      if (!readHeadNow(*parser, ec) && !ec)
        std::tie(ec, std::ignore) =
            co_await http::async_read_header(stream_, buffer_, *parser, asio::as_tuple(asio::use_awaitable));
      if (closed_) co_return;
      if (ec) {
        // Beast's own errors are the request's bytes; the rest, the socket's or TLS's.
        const bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category();
        if (!malformed) door_->faults.note(*door_->log, peer_, "ошибка чтения", ec);
        if (current_) {
          kill();  // gone while its answer is awaited
        } else if (isQuietEnd(ec)) {
          closeAfterWrites_ = true;
          if (outputIdle()) gracefulClose();
        } else if (ec == http::error::header_limit) {
          refuse(431, "Pyxa Node: заголовки запроса слишком велики");
        } else if (malformed) {
          refuse(400, "Pyxa Node: некорректный запрос");
        } else {
          kill();  // the socket failed: nothing can be answered on it
        }
        co_return;
      }
      // One response at a time, in order: wait for the previous one.
      while (current_ && !closed_) co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (closed_ || closeAfterWrites_) co_return;
      if (!co_await handle(*parser)) co_return;
    }
  }

  // A head that is already at hand (over TLS: the socket was found
  // readable) is read and parsed at once, without a turn of the loop. True
  // once the head is complete; false, with no error, to read it the usual way.
  bool readHeadNow(http::request_parser<http::empty_body>& parser, boost::system::error_code& ec) {
    if constexpr (!tls) {
      return false;
    } else {
      if (buffer_.size() == 0) {
        // Read into room kept for every connection: a head that comes whole
        // never needs the connection's own buffer.
        thread_local std::array<char, HEAD_READ_BYTES> room;
        const std::size_t n = stream_.readNow(asio::buffer(room), ec);
        if (ec || n == 0) return false;
        const std::size_t used = parser.put(asio::buffer(room.data(), n), ec);
        if (ec == http::error::need_more) ec = {};
        if (ec) return false;
        if (const std::size_t rest = n - used) {  // a body's first bytes, a next request, a head's first part
          asio::buffer_copy(buffer_.prepare(rest), asio::buffer(room.data() + used, rest));
          buffer_.commit(rest);
        }
        return parser.is_header_done();
      }
      buffer_.consume(parser.put(buffer_.data(), ec));
      if (ec == http::error::need_more) ec = {};
      return !ec && parser.is_header_done();
    }
  }

  void refuse(int status, std::string_view text) {
    auto res = makeResponse(false, 11, false);
    respondError(*res, status, text);
  }

  // Handles one request whose head is read. False when the connection is not
  // to be read any further.
  asio::awaitable<bool> handle(http::request_parser<http::empty_body>& parser) {
    auto& req = parser.get();
    const bool head = req.method() == http::verb::head;
    const unsigned version = req.version();
    const bool keepAlive = req.keep_alive();
    const bool hasBody = parser.chunked() || parser.content_length().value_or(0) > 0;
    EntryDoorHandler* handler = door_->handler;

    DoorRequestFacts facts;
    facts.method = view(req.method_string());
    facts.upgrade = parser.upgrade() || req.find(http::field::upgrade) != req.end();
    if (const auto length = parser.content_length()) facts.contentLength = *length;
    facts.doorStopped = handler == nullptr;
    facts.useShift = handler && handler->shouldUseShift();
    facts.connected = handler && !facts.useShift && handler->isConnected();
    const DoorVerdict verdict = decideRequest(facts);
    switch (verdict.action) {
      case DoorAction::refuse:
        refuse(verdict.status, verdict.text);
        co_return false;
      case DoorAction::redirectToShift:
      case DoorAction::channelDown: {
        auto res = makeResponse(head, version, keepAlive && !hasBody);
        current_ = res;
        if (verdict.action == DoorAction::redirectToShift) {
          handler->redirectToShift(DoorRequest{std::string(req.method_string()), std::string(req.target())}, res);
        } else {
          respondError(*res, verdict.status, verdict.text);
        }
        co_return afterDispatch(res, !hasBody);
      }
      case DoorAction::forward:
        break;
    }
    if (hasBody && beast::iequals(req[http::field::expect], "100-continue"))
      send("HTTP/1.1 100 Continue\r\n\r\n");

    http::request_parser<BodyBytes> full(std::move(parser));
    full.body_limit(MAX_FRAME_BYTES);
    setDeadline(Clock::now() + BODY_LIMIT_TIME);
    if (hasBody)
      buffer_.reserve(buffer_.size() + static_cast<std::size_t>(std::min<std::uint64_t>(
                                           full.content_length().value_or(BODY_READ_BYTES), BODY_READ_BYTES)));
    // A request without a body is complete with its head: nothing to read.
    boost::system::error_code ec;
    if (!full.is_done())
      std::tie(ec, std::ignore) =
          co_await http::async_read(stream_, buffer_, full, asio::as_tuple(asio::use_awaitable));
    if (closed_) co_return false;
    if (ec) {
      if (ec == http::error::body_limit) {
        refuse(413, BODY_TOO_LARGE_TEXT);
      } else {
        if (ec.category() != http::make_error_code(http::error::partial_message).category())
          door_->faults.note(*door_->log, peer_, "ошибка чтения", ec);
        kill();  // the workstation left during the upload: nothing is forwarded
      }
      co_return false;
    }
    handler = door_->handler;  // the door may have stopped while the body came
    if (!handler) {
      refuse(503, DOOR_STOPPED_TEXT);
      co_return false;
    }

    auto& message = full.get();
    // The header lines and the headers' text are kept for the next request:
    // no allocation once they have grown to a request's size.
    thread_local std::vector<HeaderField> fields;
    thread_local std::string headers;
    fields.clear();
    for (const auto& field : message) fields.push_back({view(field.name_string()), view(field.value())});
    headers.clear();
    appendRequestHeaders(headers, fields,
                         localBase(view(message[http::field::host]), door_->listenHostSetting, door_->port,
                                   door_->insecureHttp));

    auto res = makeResponse(head, version, keepAlive);
    current_ = res;
    setDeadline(Clock::time_point::max());  // the data channel's time-out bounds the wait
    handler->forward(res, view(message.method_string()), view(message.target()), headers, std::move(message.body()));
    co_return afterDispatch(res, true);
  }

  // After a request was handed on: keep reading (which also notices a
  // workstation that leaves) unless the unread body makes that impossible.
  bool afterDispatch(const std::shared_ptr<SessionResponse>& res, bool readable) {
    if (res->finished() && current_ == res) current_.reset();
    if (!readable) {
      closeAfterWrites_ = true;
      if (outputIdle() && !closed_) gracefulClose();
      return false;
    }
    if (current_) setDeadline(Clock::time_point::max());
    return !closed_;
  }

  std::shared_ptr<DoorLink> door_;
  std::shared_ptr<asio::ssl::context> ctx_;  // kept for the life of the TLS stream
  std::string peer_;  // the workstation's address, for the log
  Stream stream_;
  asio::steady_timer watchdog_;
  asio::steady_timer signal_;  // cancelled when the current response finishes
  Clock::time_point deadline_ = Clock::time_point::max();
  beast::flat_buffer buffer_;
  std::string pendingOut_;  // bytes queued behind the write in flight
  std::string inFlight_;    // being written, from inFlightAt_ on
  std::size_t inFlightAt_ = 0;
  std::size_t counted_ = 0;  // this connection's part of the door's outputBytes
  Clock::time_point lastOutput_{};  // when the last write began (a slice's write begins when the one before ends)
  bool writing_ = false;
  bool flushScheduled_ = false;  // a write is posted for what send() queued
  bool held_ = false;            // send() only queues (holdWrites)
  bool closeAfterWrites_ = false;
  bool closed_ = false;
  std::shared_ptr<SessionResponse> current_;  // the response being answered
};

}  // namespace

void serveWorkstation(std::shared_ptr<DoorLink> door, tcp::socket socket,
                      std::shared_ptr<asio::ssl::context> tls, std::string peer) {
  if (!tls) {
    std::make_shared<Session<tcp::socket>>(std::move(door), nullptr, std::move(peer), std::move(socket))->begin();
  } else {
    auto& ctx = *tls;
    std::make_shared<Session<DoorTls>>(std::move(door), std::move(tls), std::move(peer), std::move(socket), ctx)
        ->begin();
  }
}

}  // namespace pyxa::node
