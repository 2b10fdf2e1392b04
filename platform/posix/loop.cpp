// Stop requests, TCP keep-alive and trusted roots on POSIX.
#include "platform/loop.hpp"

#include <boost/asio/signal_set.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509_vfy.h>

#include <csignal>

namespace pyxa::platform {

struct StopRequests::State {
  // The signal set registers SIGINT and SIGTERM as soon as it is constructed, before the loop
  // runs.
  State(boost::asio::io_context& ioc) : signals(ioc, SIGINT, SIGTERM) {}
  boost::asio::signal_set signals;
};

StopRequests::StopRequests(boost::asio::io_context& ioc, std::function<void()> onStop)
    : state_(std::make_unique<State>(ioc)) {
  // One async_wait, so onStop runs at most once; a wait that ends with an error, such as a
  // cancelled one, does not call it.
  state_->signals.async_wait([onStop = std::move(onStop)](const boost::system::error_code& ec, int) {
    if (!ec) onStop();
  });
}

StopRequests::~StopRequests() = default;

std::error_code holdPortExclusively(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  // Takes effect only when set before bind.
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  return ec;
}

std::error_code enableTcpKeepAlive(boost::asio::ip::tcp::socket& socket, std::chrono::seconds idle,
                                   std::chrono::seconds interval, int probes) {
  boost::system::error_code ec;
  // Keep-alive is switched on first; the three TCP options then tune its timing on the same
  // descriptor.
  socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
  if (ec) return ec;
  const int fd = socket.native_handle();
  // TCP_KEEPIDLE and TCP_KEEPINTVL take whole seconds, so idle 30s becomes 30; the loop stops at
  // the first option that fails, and the options set before it stay set.
  const int values[][2] = {{TCP_KEEPIDLE, static_cast<int>(idle.count())},
                           {TCP_KEEPINTVL, static_cast<int>(interval.count())},
                           {TCP_KEEPCNT, probes}};
  for (const auto& [option, value] : values) {
    if (::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value) != 0)
      return std::error_code(errno, std::system_category());
  }
  return {};
}

std::error_code setTcpUserTimeout(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
#ifdef TCP_USER_TIMEOUT
  // TCP_USER_TIMEOUT takes milliseconds: a 20-second limit becomes 20000. Where the system headers
  // lack the option, success is returned with nothing set.
  const unsigned int value = static_cast<unsigned int>(limit.count());
  if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value) != 0)
    return std::error_code(errno, std::system_category());
#else
  (void)socket;
  (void)limit;
#endif
  return {};
}

// True when OpenSSL reports success for its default certificate file and folder.
bool addSystemRootCertificates(x509_store_st* store) { return X509_STORE_set_default_paths(store) == 1; }

}  // namespace pyxa::platform
