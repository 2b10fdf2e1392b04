// The POSIX half of SocketWait: the descriptor on the loop's reactor, and
// poll(2) for the check without waiting.
#include "pg/socket_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <poll.h>

namespace pyxa::pg {
namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

struct SocketWait::Impl {
  explicit Impl(const asio::any_io_executor& executor) : socket(executor) {}
  Descriptor socket;

  static Descriptor::wait_type type(Want want) {
    return want == Want::write ? Descriptor::wait_write : Descriptor::wait_read;
  }
  // Whether the socket is ready now. Asio watches descriptors edge-triggered,
  // and libpq reads only part of what may be waiting (or an edge may have
  // passed while no wait was pending): a wait is started only on a socket
  // that is not ready, so that the next arrival wakes it.
  bool readyNow(Want want) {
    pollfd p{};
    p.fd = socket.is_open() ? socket.native_handle() : -1;
    p.events = want == Want::write ? POLLOUT : POLLIN;
    return p.fd >= 0 && ::poll(&p, 1, 0) > 0;
  }
};

SocketWait::SocketWait(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}

SocketWait::~SocketWait() { release(); }

void SocketWait::follow(int fd, bool afresh) {
  Descriptor& socket = impl_->socket;
  if (socket.is_open() && (afresh || socket.native_handle() != fd)) release();
  if (!socket.is_open() && fd >= 0) socket.assign(fd);
}

void SocketWait::release() {
  Descriptor& socket = impl_->socket;
  if (!socket.is_open()) return;
  boost::system::error_code ec;
  socket.cancel(ec);
  socket.release();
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
