// The Windows half of SocketWait. libpq's socket cannot be handed to the
// loop and taken back (releasing an Asio socket fails under Wine, and a
// socket bound to one io_context cannot move to another), so the loop
// watches a duplicate of it: closing the duplicate leaves libpq's socket
// open. WSAPoll serves the check without waiting.
#include "pg/socket_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <winsock2.h>

#include <cstring>

namespace pyxa::pg {
namespace asio = boost::asio;
using Socket = asio::generic::stream_protocol::socket;

struct SocketWait::Impl {
  explicit Impl(const asio::any_io_executor& executor) : socket(executor) {}
  Socket socket;
  int followed = -1;  // libpq's descriptor that `socket` duplicates

  static Socket::wait_type type(Want want) { return want == Want::write ? Socket::wait_write : Socket::wait_read; }
  // Whether the socket is ready now (see the POSIX half: a wait is started
  // only on a socket that is not ready).
  bool readyNow(Want want) {
    if (!socket.is_open()) return false;
    WSAPOLLFD p{};
    p.fd = socket.native_handle();
    p.events = want == Want::write ? POLLWRNORM : POLLRDNORM;
    return ::WSAPoll(&p, 1, 0) > 0;
  }
  // Opens `socket` on a duplicate of `fd`; stays closed when that fails.
  void duplicate(int fd) {
    WSAPROTOCOL_INFOW info{};
    const auto original = static_cast<SOCKET>(fd);
    if (::WSADuplicateSocketW(original, ::GetCurrentProcessId(), &info) != 0) return;
    SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                               WSA_FLAG_OVERLAPPED);
    if (copy == INVALID_SOCKET) return;
    boost::system::error_code ec;
    socket.assign(asio::generic::stream_protocol(info.iAddressFamily, info.iProtocol), copy, ec);
    if (ec) {
      ::closesocket(copy);
      return;
    }
    followed = fd;
  }
  // Whether `socket` still duplicates libpq's socket `fd`: libpq may close
  // its socket and open another under the same number, which a duplicate of
  // the old one never sees. Each socket is bound to a port of its own by its
  // connect, so the local addresses tell them apart.
  bool duplicates(int fd) {
    sockaddr_storage mine{}, theirs{};
    int mineSize = sizeof mine, theirsSize = sizeof theirs;
    return socket.is_open() && followed == fd &&
           ::getsockname(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&theirs), &theirsSize) == 0 &&
           ::getsockname(socket.native_handle(), reinterpret_cast<sockaddr*>(&mine), &mineSize) == 0 &&
           mineSize == theirsSize && std::memcmp(&mine, &theirs, static_cast<std::size_t>(mineSize)) == 0;
  }
};

SocketWait::SocketWait(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}

SocketWait::~SocketWait() { release(); }

void SocketWait::follow(int fd, bool afresh) {
  // A socket joins the loop's completion port once for its life: a second
  // duplicate of the same socket could not join it, and every wait on it
  // would fail at once. So the duplicate is kept while it is of libpq's
  // socket, even when asked to start afresh.
  if (impl_->socket.is_open() && (impl_->followed != fd || (afresh && !impl_->duplicates(fd)))) release();
  if (!impl_->socket.is_open() && fd >= 0) impl_->duplicate(fd);
}

void SocketWait::release() {
  Socket& socket = impl_->socket;
  impl_->followed = -1;
  if (!socket.is_open()) return;
  boost::system::error_code ec;
  socket.cancel(ec);
  socket.close(ec);
}

bool SocketWait::watching() const { return impl_->socket.is_open(); }

asio::awaitable<bool> SocketWait::ready(Want want) {
  if (!impl_->socket.is_open()) co_return false;
  if (impl_->readyNow(want)) co_return true;
  auto [ec] = co_await impl_->socket.async_wait(Impl::type(want), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

void SocketWait::onReady(Want want, std::function<void(bool)> handler) {
  if (!impl_->socket.is_open()) {
    asio::post(impl_->socket.get_executor(), [handler = std::move(handler)] { handler(false); });
  } else if (impl_->readyNow(want)) {
    asio::post(impl_->socket.get_executor(), [handler = std::move(handler)] { handler(true); });
  } else {
    impl_->socket.async_wait(Impl::type(want), [handler = std::move(handler)](boost::system::error_code ec) {
      handler(!ec);
    });
  }
}

void SocketWait::cancel() {
  boost::system::error_code ec;
  if (impl_->socket.is_open()) impl_->socket.cancel(ec);
}

}  // namespace pyxa::pg
