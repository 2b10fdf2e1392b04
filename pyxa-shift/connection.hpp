// One connection of the shift service's listener: its requests read, handed
// to the request handler and answered in turn (connection.cpp, and
// connection_tls.cpp for the TLS stream).
#pragma once

#include "pyxa-shift/peer_log.hpp"
#include "pyxa-shift/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace pyxa::shift {

// A connection as the listener sees it.
struct Connection {
  bool busy = false;            // a request is being read or answered
  std::function<void()> close;  // closes the socket; set while the connection runs
};

// What a connection uses of the listener; `stopping` is read anew before
// every request.
struct Listener {
  ShiftApp& app;
  const Console& console;
  const bool& stopping;
  PeerLog& failures;  // handshake and read errors
};

// How long an accepted connection may take to finish its TLS handshake; a
// plain HTTP one waits for its first byte as long as for a request.
inline constexpr auto TLS_HANDSHAKE_TIMEOUT = std::chrono::seconds(15);

// The answer to a request the service failed on.
AppReply internalError();

// Serve one accepted socket until the client, an error or the stopping
// listener ends the connection. `remote` is the client's address for the
// handler. Nothing is allocated for the connection (TLS state, buffers)
// before its first byte arrives.
boost::asio::awaitable<void> servePlain(boost::asio::ip::tcp::socket socket, Connection& state,
                                        const std::string& remote, const Listener& listener);
boost::asio::awaitable<void> serveTls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                                      Connection& state, const std::string& remote, const Listener& listener);

}  // namespace pyxa::shift
