// SocketWait over the system's half (detail/socket_wait_impl.hpp): following
// libpq's socket, the waits and their cancellation.
#include "pg/socket_wait.hpp"

#include "pg/detail/socket_wait_impl.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pyxa::pg {
namespace asio = boost::asio;

SocketWait::SocketWait(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}

SocketWait::~SocketWait() { release(); }

void SocketWait::follow(int fd, bool afresh) {
  // A handle that no longer watches `fd`, as Impl::watches judges, is let go before a new one is
  // opened.
  if (impl_->handle.is_open() && !impl_->watches(fd, afresh)) release();
  if (!impl_->handle.is_open() && fd >= 0) {
    impl_->open(fd);
    // Set only when opening succeeded, so a failure leaves -1.
    if (impl_->handle.is_open()) impl_->followed = fd;
  }
}

void SocketWait::release() {
  // Reset even when nothing is open.
  impl_->followed = -1;
  if (!impl_->handle.is_open()) return;
  boost::system::error_code ec;
  // Cancelled before the close so that pending waits complete with an error, and hence false.
  impl_->handle.cancel(ec);
  impl_->close();
}

bool SocketWait::watching() const { return impl_->handle.is_open(); }

asio::awaitable<bool> SocketWait::ready(Want want) {
  if (!impl_->handle.is_open()) co_return false;
  // Checked first because the watch is edge-triggered: waiting on a socket already ready could
  // sleep past data that has already arrived.
  if (impl_->readyNow(want)) co_return true;
  auto [ec] = co_await impl_->handle.async_wait(Impl::waitType(want), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

void SocketWait::onReady(Want want, std::function<void(bool)> handler) {
  if (!impl_->handle.is_open()) {
    // Posted rather than called directly, so the handler never runs inside onReady's caller.
    asio::post(impl_->handle.get_executor(), [handler = std::move(handler)] { handler(false); });
  } else if (impl_->readyNow(want)) {
    asio::post(impl_->handle.get_executor(), [handler = std::move(handler)] { handler(true); });
  } else {
    impl_->handle.async_wait(Impl::waitType(want), [handler = std::move(handler)](boost::system::error_code ec) {
      // A cancelled or failed wait gives false.
      handler(!ec);
    });
  }
}

void SocketWait::cancel() {
  boost::system::error_code ec;
  if (impl_->handle.is_open()) impl_->handle.cancel(ec);
}

}  // namespace pyxa::pg
