// The POSIX half of SocketWait: libpq's descriptor itself on the loop's
// reactor, released (not closed) when let go, and poll(2) for the check
// without waiting.
#include "pg/detail/socket_wait_impl.hpp"

#include <poll.h>

namespace pyxa::pg {

// The reactor forgets a descriptor that is closed: one under the same number
// is registered again.
bool SocketWait::Impl::watches(int fd, bool afresh) { return followed == fd && !afresh; }

void SocketWait::Impl::open(int fd) { handle.assign(fd); }

void SocketWait::Impl::close() { handle.release(); }

bool SocketWait::Impl::readyNow(Want want) {
  pollfd p{};
  p.fd = handle.is_open() ? handle.native_handle() : -1;
  p.events = want == Want::write ? POLLOUT : POLLIN;
  return p.fd >= 0 && ::poll(&p, 1, 0) > 0;
}

}  // namespace pyxa::pg
