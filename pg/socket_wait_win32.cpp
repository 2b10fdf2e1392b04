// The Windows half of SocketWait. libpq's socket cannot be handed to the
// loop and taken back (releasing an Asio socket fails under Wine, and a
// socket bound to one io_context cannot move to another), so the loop
// watches a duplicate of it: closing the duplicate leaves libpq's socket
// open. WSAPoll serves the check without waiting.
#include "pg/detail/socket_wait_impl.hpp"

#include <winsock2.h>

namespace pyxa::pg {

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
