// What SocketWait needs of the operating system: the loop's handle on
// libpq's socket, and the steps that differ per system (defined in
// socket_wait_posix.cpp and socket_wait_win32.cpp; the rest of SocketWait is
// socket_wait.cpp).
#pragma once

#include "pg/socket_wait.hpp"

#include <boost/asio/any_io_executor.hpp>
#ifdef _WIN32
#include <boost/asio/generic/stream_protocol.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace pyxa::pg {

struct SocketWait::Impl {
#ifdef _WIN32
  // A duplicate of libpq's socket: closing it leaves libpq's open.
  using Handle = boost::asio::generic::stream_protocol::socket;
#else
  // libpq's descriptor itself, released (never closed) when let go.
  using Handle = boost::asio::posix::stream_descriptor;
#endif
  explicit Impl(const boost::asio::any_io_executor& executor) : handle(executor) {}

  Handle handle;
  int followed = -1;  // libpq's descriptor that `handle` watches

  static Handle::wait_type waitType(Want want) { return want == Want::write ? Handle::wait_write : Handle::wait_read; }

  // Whether the open `handle` still watches libpq's socket `fd`; `afresh`
  // when libpq may have put a new socket under the same number.
  bool watches(int fd, bool afresh);
  // Opens `handle` on libpq's descriptor `fd`; stays closed when that fails.
  void open(int fd);
  // Lets go of `handle`, leaving libpq's descriptor open.
  void close();
  // Whether the socket is ready for `want` now. Asio watches sockets
  // edge-triggered, and libpq reads only part of what may be waiting (or an
  // edge may have passed while no wait was pending): a wait is started only
  // on a socket that is not ready, so that the next arrival wakes it.
  bool readyNow(Want want);
};

}  // namespace pyxa::pg
