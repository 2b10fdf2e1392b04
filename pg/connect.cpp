/*
 * Opens a PostgreSQL connection as a coroutine without blocking the executor. A host name is first
 * resolved with an asio resolver and handed to libpq as hostaddr. PQconnectStartParams then starts
 * the connection, and PQconnectPoll is driven by waiting on the connection state's socket. A
 * steady_timer shares a Limit with the coroutine: on expiry it cancels the pending resolve or
 * socket wait, and each step after an await turns that into an ETIMEDOUT failure. On success the
 * state is handed to a Connection; on failure it is closed.
 */
#include "pg/connect.hpp"

#include "pg/detail/connection_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libpq-fe.h>

namespace pyxa::pg {
namespace asio = boost::asio;
using Want = SocketWait::Want;

namespace {

// What the time limit's handler reaches; it may run after the opening
// coroutine has ended, so it holds nothing of the coroutine's frame.
struct Limit {
  // Set only by the timer handler; the coroutine reads it after each await.
  bool expired = false;
  // Set when the coroutine ends, so a handler that runs later does nothing.
  bool done = false;
  // Weak, so a pending timer never keeps a failed connection alive.
  std::weak_ptr<Connection::State> state;
  asio::ip::tcp::resolver* resolver = nullptr;  // while resolving
};

}  // namespace

asio::awaitable<Connected> connect(ConnectOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<Connection::State>(executor);
  auto limit = std::make_shared<Limit>();
  limit->state = state;
  asio::steady_timer timer(executor, options.timeout);
  // The handler holds the Limit through a shared_ptr, because it may run after this frame is gone.
  timer.async_wait([limit](boost::system::error_code ec) {
    if (ec || limit->done) return;
    limit->expired = true;
    // Cancelling the socket wakes the pending ready() wait, and the loop then sees expired.
    if (auto s = limit->state.lock(); s && s->socket) s->socket->cancel();
    if (limit->resolver) limit->resolver->cancel();
  });
  // Runs on every co_return, success or failure, clearing the resolver pointer and cancelling the
  // timer.
  struct EndLimit {
    Limit& limit;
    asio::steady_timer& timer;
    ~EndLimit() {
      limit.done = true;
      limit.resolver = nullptr;
      timer.cancel();
    }
  } endLimit{*limit, timer};
  // Closing the state finishes the libpq connection before an empty Connection is returned.
  const auto failed = [&](Error error) {
    state->close();
    return Connected{std::move(error), Connection()};
  };
  const auto timedOut = [&] {
    // Milliseconds are rounded up to whole seconds: 1500 ms is reported as 2 s.
    const auto seconds = (options.timeout.count() + 999) / 1000;
    return failed(Error{"не удалось открыть соединение с базой за " + std::to_string(seconds) + " с", "ETIMEDOUT"});
  };

  // Name resolution inside libpq would block the loop: resolve here, off the
  // loop, and hand libpq the addresses.
  std::string hosts = options.host.empty() ? "localhost" : options.host;
  std::string addresses;
  boost::system::error_code parseEc;
  asio::ip::make_address(hosts, parseEc);
  // A literal address, or a path starting with '/', which libpq takes as a socket directory, needs
  // no lookup. front() is safe because hosts is never empty here.
  if (parseEc && hosts.front() != '/') {
    asio::ip::tcp::resolver resolver(executor);
    // A pointer to this stack resolver lets the timer cancel it; it is cleared as soon as the
    // await returns.
    limit->resolver = &resolver;
    auto [ec, found] = co_await resolver.async_resolve(hosts, "", asio::as_tuple(asio::use_awaitable));
    limit->resolver = nullptr;
    // Checked before ec, because a cancelled lookup also comes back with an error.
    if (limit->expired) co_return timedOut();
    if (ec || found.empty()) {
      co_return failed(
          Error{"could not translate host name \"" + hosts + "\" to address: " + ec.message(), "ENOTFOUND"});
    }
    std::string names;
    // Each address is paired with the same name, so host and hostaddr lists have equal length:
    // "db" resolving to two addresses gives host "db,db".
    for (const auto& entry : found) {
      if (!addresses.empty()) {
        addresses += ',';
        names += ',';
      }
      addresses += entry.endpoint().address().to_string();
      names += hosts;
    }
    hosts = names;
  }

  std::vector<const char*> keys = {"host", "port", "dbname", "user", "password", "client_encoding"};
  // These pointers refer to strings that live until the coroutine ends, past PQconnectStartParams.
  std::vector<const char*> values = {hosts.c_str(),         options.port.c_str(),     options.database.c_str(),
                                     options.user.c_str(), options.password.c_str(), "UTF8"};
  if (!addresses.empty()) {
    keys.push_back("hostaddr");
    values.push_back(addresses.c_str());
  }
  for (const auto& [key, value] : options.parameters) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  // libpq reads both arrays up to a null key.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  state->conn = PQconnectStartParams(keys.data(), values.data(), 0);
  if (!state->conn) co_return failed(Error{"out of memory"});
  if (PQstatus(state->conn) == CONNECTION_BAD) co_return failed(connectError(PQerrorMessage(state->conn)));

  // Starts as WRITING, as libpq's polling protocol requires before the first PQconnectPoll.
  PostgresPollingStatusType step = PGRES_POLLING_WRITING;
  while (step != PGRES_POLLING_OK) {
    if (step == PGRES_POLLING_FAILED) co_return failed(connectError(PQerrorMessage(state->conn)));
    if (limit->expired) co_return timedOut();
    const int fd = PQsocket(state->conn);
    if (fd < 0) co_return failed(connectError(PQerrorMessage(state->conn)));
    // libpq may have closed its socket and opened another under the same
    // number while trying the next address: register it afresh every step.
    state->socket->follow(fd, true);
    // A failed wait needs no check of its own: libpq's next poll reports it.
    co_await state->socket->ready(step == PGRES_POLLING_READING ? Want::read : Want::write);
    if (limit->expired) co_return timedOut();
    // The state may have been closed while the wait was pending.
    if (!state->conn) co_return failed(Error{kClosedMessage});
    step = PQconnectPoll(state->conn);
  }
  // Registers the socket libpq ended on, makes it non-blocking for later asynchronous statements,
  // and records FATAL notices through the receiver.
  state->followSocket();
  PQsetnonblocking(state->conn, 1);
  state->receiveNotices();
  co_return Connected{std::nullopt, Connection(std::move(state))};
}

}  // namespace pyxa::pg
