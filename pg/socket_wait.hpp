// Waiting on the event loop for libpq's socket to become readable or
// writable. Everything that knows how the loop watches a descriptor is
// behind this class; each operating system has its own half
// (detail/socket_wait_impl.hpp). The descriptor stays libpq's: it is never
// closed here.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace pyxa::pg {

class SocketWait {
 public:
  enum class Want { read, write };

  explicit SocketWait(const boost::asio::any_io_executor& executor);
  ~SocketWait();
  SocketWait(const SocketWait&) = delete;
  SocketWait& operator=(const SocketWait&) = delete;

  // Follows libpq's socket `fd` (-1: none): lets go of a descriptor libpq
  // has closed and watches a new one. `afresh` registers it again even under
  // the same number, which libpq may reuse for a new socket while connecting.
  void follow(int fd, bool afresh = false);
  // Lets go of the descriptor (before libpq closes it); waits end.
  void release();
  bool watching() const;

  // Waits until the socket is ready for `want`; false when the wait was
  // cancelled or failed, or nothing is watched.
  boost::asio::awaitable<bool> ready(Want want);
  // The same as a callback, for watches that outlive any coroutine.
  void onReady(Want want, std::function<void(bool)> handler);
  // Ends the pending waits (they complete with false).
  void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pyxa::pg
