// What a Connection holds, shared with the operations running on it so that
// they outlive a move of the Connection. Only the event loop touches a
// connection driven on it.
#pragma once

#include "pg/connection.hpp"
#include "pg/socket_wait.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>

struct pg_conn;

namespace pyxa::pg {

struct Connection::State {
  State() = default;  // blocking use: no socket watch
  explicit State(const boost::asio::any_io_executor& executor) {
    socket.emplace(executor);
    timer.emplace(executor);
  }
  ~State() { close(); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Ends the idle watches; their late completions do nothing.
  void stopIdle();
  // Ends the idle watches, releases the socket, then finishes the connection.
  void close();
  // Follows libpq's socket (it closes its socket itself when the connection breaks).
  void followSocket();
  // libpq's last message, or the closed connection's.
  std::string lastError() const;
  // Keeps the server's FATAL message sent outside a statement; drops every
  // other notice (the role tools print nothing but their result).
  void receiveNotices();

  pg_conn* conn = nullptr;
  std::optional<SocketWait> socket;               // on the loop only
  std::optional<boost::asio::steady_timer> timer;  // the idle time-out
  std::string fatal;                               // why it is broken: the server's FATAL message outside
                                                   // a statement, or a statement cut short
  unsigned idleEpoch = 0;                          // bumped by stopIdle: stale idle completions do nothing
  std::function<void(std::string)> onBroken;
  std::function<void()> onIdle;
};

// The message of a connection that is gone.
inline constexpr const char* kClosedMessage = "соединение с базой закрыто";

}  // namespace pyxa::pg
