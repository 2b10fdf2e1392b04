// The Windows half of SocketWait. libpq's socket cannot be handed to the
// loop and taken back (releasing an Asio socket fails under Wine, and a
// socket bound to one io_context cannot move to another), so the loop
// watches a duplicate of it: closing the duplicate leaves libpq's socket
// open. A socket once tied to the loop's completion port cannot be tied
// again (Wine refuses another duplicate of it with "invalid parameter"), so
// the duplicate is kept for as long as libpq's socket is the same one.
// WSAPoll serves the check without waiting.
#include "pg/detail/socket_wait_impl.hpp"

#include <winsock2.h>

#include <string>

namespace pyxa::pg {

namespace {
// The socket's local address; empty when it has none (not yet bound, or closed).
std::string localAddress(SOCKET s) {
  sockaddr_storage address{};
  int size = sizeof address;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
  return std::string(reinterpret_cast<const char*>(&address), static_cast<std::size_t>(size));
}
}  // namespace

// A socket libpq opened anew under the same number has another local
// address (a new port, or none yet) than the one the duplicate shares.
bool SocketWait::Impl::watches(int fd, bool afresh) {
  if (followed != fd) return false;
  if (!afresh) return true;
  const std::string ours = localAddress(handle.native_handle());
  return !ours.empty() && ours == localAddress(static_cast<SOCKET>(fd));
}

void SocketWait::Impl::open(int fd) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(static_cast<SOCKET>(fd), ::GetCurrentProcessId(), &info) != 0) return;
  SOCKET copy =
      ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_OVERLAPPED);
  if (copy == INVALID_SOCKET) return;
  boost::system::error_code ec;
  handle.assign(boost::asio::generic::stream_protocol(info.iAddressFamily, info.iProtocol), copy, ec);
  if (ec) ::closesocket(copy);
}

void SocketWait::Impl::close() {
  boost::system::error_code ec;
  handle.close(ec);
}

bool SocketWait::Impl::readyNow(Want want) {
  if (!handle.is_open()) return false;
  WSAPOLLFD p{};
  p.fd = handle.native_handle();
  p.events = want == Want::write ? POLLWRNORM : POLLRDNORM;
  return ::WSAPoll(&p, 1, 0) > 0;
}

}  // namespace pyxa::pg
