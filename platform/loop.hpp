// What the long-running programs (the node agent, the shift service) need
// from the system around their event loop: requests to stop, TCP keep-alive
// and the system's trusted root certificates. Apart from platform.hpp so that
// only these programs link Asio and OpenSSL through the platform layer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

struct x509_store_st;

namespace pyxa::platform {

// Runs `onStop` on the loop of `ioc`, once, when the process is asked to
// end: SIGINT or SIGTERM on POSIX; on Windows Ctrl+C or Ctrl+Break in its
// console, the console's closing, or the system's shutdown. A user's log-off
// is not a request to stop (a program run by a service outlives it). Only one
// StopRequests may exist at a time; it must outlive the loop's run.
class StopRequests {
 public:
  StopRequests(boost::asio::io_context& ioc, std::function<void()> onStop);
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Turns on TCP keep-alive: the first probe after `idle` without traffic,
// then one every `interval`, the peer given up after `probes` unanswered
// ones (on Windows, SIO_KEEPALIVE_VALS; the number of probes is the
// system's own, 10).
std::error_code enableTcpKeepAlive(boost::asio::ip::tcp::socket& socket, std::chrono::seconds idle,
                                   std::chrono::seconds interval, int probes);

// Readies a listening socket, opened and not yet bound, so that no other
// socket can take its port while it holds it: on Windows SO_EXCLUSIVEADDRUSE
// (SO_REUSEADDR there would let a second socket bind the same port, and which
// of the two then gets connections is undefined); on POSIX SO_REUSEADDR,
// which lets a restarted program bind again at once past connections still
// in TIME_WAIT and never lets two listeners share a port.
std::error_code holdPortExclusively(boost::asio::ip::tcp::acceptor& acceptor);

// Limits how long data sent on `socket` may stay unacknowledged before the
// system gives the connection up (TCP_USER_TIMEOUT on Linux). Elsewhere it
// does nothing: the channels' own link check is the whole mechanism there.
std::error_code setTcpUserTimeout(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit);

// Adds the certificates this system trusts as roots to an OpenSSL store:
// on POSIX OpenSSL's default file and folder, on Windows the certificates of
// the system's ROOT store, the machine's and the current user's (read once
// per process; OpenSSL does not read that store by itself). False when none
// could be read.
bool addSystemRootCertificates(x509_store_st* store);

}  // namespace pyxa::platform
