#include "pyxa-node/door/tls.hpp"

#include <stdexcept>

namespace pyxa::node {

namespace asio = boost::asio;

namespace {

// How much one read from the socket may take.
constexpr std::size_t READ_AHEAD_BYTES = 64 * 1024;
// Gathered records are sent once they reach this much.
constexpr std::size_t GATHER_BYTES = 256 * 1024;
// The room gathering takes: that and the records written while it is reached.
constexpr std::size_t GATHER_ROOM = GATHER_BYTES + 2 * SSL3_RT_MAX_PACKET_SIZE;

bool wouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// OpenSSL's reads and writes go through the Asio socket (non-blocking): no
// SIGPIPE on a closed peer, and the same code on every system.
class SocketBio {
 public:
  static BIO_METHOD* method() {
    static BIO_METHOD* const made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pyxa door socket");
      if (!m || !BIO_meth_set_write_ex(m, write) || !BIO_meth_set_read_ex(m, read) || !BIO_meth_set_ctrl(m, ctrl) ||
          !BIO_meth_set_create(m, create))
        throw std::runtime_error("BIO_meth_new failed");
      return m;
    }();
    return made;
  }

 private:
  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }
  static long ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

  // A read that found the socket emptied says so: the next one waits for
  // readiness instead of asking the socket in vain.
  static int read(BIO* bio, char* data, std::size_t size, std::size_t* done) {
    auto& io = *static_cast<DoorTls::Io*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    *done = 0;
    if (!io.mayRead) {
      BIO_set_retry_read(bio);
      return 0;
    }
    boost::system::error_code ec;
    *done = io.socket.read_some(asio::buffer(data, size), ec);
    if (wouldBlock(ec)) {
      io.mayRead = false;
      BIO_set_retry_read(bio);
      return 0;
    }
    if (ec) io.error = ec;
    if (*done < size) io.mayRead = false;
    return ec ? 0 : 1;
  }

  // Records go to the socket at once, unless a large write gathers them or
  // gathered ones still wait (the order of records must hold).
  static int write(BIO* bio, const char* data, std::size_t size, std::size_t* done) {
    auto& io = *static_cast<DoorTls::Io*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    *done = 0;
    if (!io.gather && io.pending() == 0) {
      boost::system::error_code ec;
      *done = io.socket.write_some(asio::buffer(data, size), ec);
      if (wouldBlock(ec)) {
        BIO_set_retry_write(bio);
        return 0;
      }
      if (ec) io.error = ec;
      return ec ? 0 : 1;
    }
    if (io.pending() >= GATHER_BYTES && !io.flush()) {
      if (!io.error) BIO_set_retry_write(bio);
      return 0;
    }
    io.out.reserve(GATHER_ROOM);
    io.out.append(data, size);
    io.gathered += size;
    *done = size;
    return 1;
  }
};

}  // namespace

DoorTls::DoorTls(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : io_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
  if (!ssl_) throw std::runtime_error("SSL_new failed");
  io_.socket.non_blocking(true);
  BIO* bio = BIO_new(SocketBio::method());
  if (!bio) throw std::runtime_error("BIO_new failed");
  BIO_set_data(bio, &io_);
  SSL_set_bio(ssl_.get(), bio, bio);
  // A write takes its whole buffer in one call (its records then leave in
  // gathered sends) and may resume from a moved buffer; reads take what the
  // socket has (several records of an upload at once), not a record header
  // first and its body then.
  SSL_set_mode(ssl_.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl_.get(), 1);
  SSL_set_default_read_buffer_len(ssl_.get(), READ_AHEAD_BYTES);
  SSL_set_accept_state(ssl_.get());
}

bool DoorTls::Io::flush() {
  while (pending() > 0) {
    boost::system::error_code ec;
    const std::size_t n = socket.write_some(asio::buffer(out.data() + outFrom, pending()), ec);
    if (ec) {
      if (!wouldBlock(ec)) error = ec;
      return false;
    }
    outFrom += n;
  }
  out.clear();  // its room serves the next write; releaseBuffers() gives it back
  outFrom = 0;
  return true;
}

std::size_t DoorTls::readNow(asio::mutable_buffer b, boost::system::error_code& ec) {
  ec = {};
  // Records gathered for the socket go out first, on the waiting path.
  if (b.size() == 0 || io_.pending() > 0 || !readable()) return 0;
  ERR_clear_error();
  std::size_t n = 0;
  const int r = readStep(b, n);
  if (r > 0) return n;
  ec = failureUnlessWaiting(r);
  return 0;
}

bool DoorTls::writeNow(asio::const_buffer b, boost::system::error_code& ec) {
  ec = {};
  if (b.size() == 0 || b.size() > SSL3_RT_MAX_PLAIN_LENGTH || io_.pending() > 0) return false;
  ERR_clear_error();
  std::size_t n = 0;
  const int r = SSL_write_ex(ssl_.get(), b.data(), b.size(), &n);
  if (r > 0) return true;
  ec = failureUnlessWaiting(r);
  return false;
}

void DoorTls::releaseBuffers() {
  if (io_.pending() == 0) std::string().swap(io_.out);
}

boost::system::error_code DoorTls::failureUnlessWaiting(int result) {
  const int reason = SSL_get_error(ssl_.get(), result);
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return {};
  return failure(result);
}

boost::system::error_code DoorTls::failure(int result) {
  const int reason = SSL_get_error(ssl_.get(), result);
  if (reason == SSL_ERROR_ZERO_RETURN) return asio::error::eof;  // the peer's close_notify
  if (io_.error && io_.error != asio::error::eof) {
    ERR_clear_error();
    return io_.error;  // the socket's own failure
  }
  const unsigned long code = ERR_peek_error();
  // The peer ended the TCP connection without close_notify: as Asio's stream says it.
  if (code == 0 || ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return asio::ssl::error::stream_truncated;
  }
  ERR_clear_error();
  return boost::system::error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

}  // namespace pyxa::node
