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
};

SocketWait::SocketWait(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}

SocketWait::~SocketWait() { release(); }

void SocketWait::follow(int fd, bool afresh) {
  if (impl_->socket.is_open() && (afresh || impl_->followed != fd)) release();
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
