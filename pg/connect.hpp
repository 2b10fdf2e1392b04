// Opening a connection without blocking the event loop: host names resolved
// off the loop, then PQconnectStartParams/PQconnectPoll driven by the
// socket's readiness, all within the options' time limit.
#pragma once

#include "pg/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace pyxa::pg {

struct Connected {
  std::optional<Error> error;
  Connection connection;  // open when there is no error
};

// Opens a connection on the calling coroutine's executor (client encoding
// UTF8). Fails with the server's refusal (connectError), a network code, or
// ETIMEDOUT after `options.timeout`.
boost::asio::awaitable<Connected> connect(ConnectOptions options);

}  // namespace pyxa::pg
