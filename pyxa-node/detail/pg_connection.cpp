/*
 * Drives one libpq connection without blocking on an Asio executor, with every wait done on the
 * socket libpq owns. `open` resolves the host on the loop, starts the connection with
 * `PQconnectStartParams` and loops on `PQconnectPoll` under a deadline timer, while `exec` sends
 * one statement text, flushes it and drains every result. Between uses, `watchIdle` pairs the same
 * timer with a read watch on the socket to notice a broken connection or an idle timeout.
 * `idleEpoch_` is the shared guard: each pending completion captures it, and `stopIdle` or the end
 * of `open` bumps it so late completions do nothing. `connectError` turns libpq's connection
 * failure text into a `DbError` with a code where one is known.
 */
#include "pyxa-node/detail/pg_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <chrono>

namespace pyxa::node::detail {
namespace asio = boost::asio;
using Wait = asio::posix::stream_descriptor::wait_type;

namespace {

// A null pointer gives an empty string; only trailing newlines, spaces, tabs and carriage returns
// are stripped, so a message's closing newline goes.
std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Prefers the primary message field and falls back to the whole trimmed error message; the code is
// empty when the result carries no SQLSTATE.
DbError resultError(const PGresult* r) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return DbError{primary ? std::string(primary) : trimmed(PQresultErrorMessage(r)), state ? state : ""};
}

// Lets a shared_ptr own a PGresult and free it with PQclear when its last owner goes.
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};

// Reported wherever an operation finds `conn_` null; it carries no code.
const DbError kClosed{"соединение с базой закрыто", ""};

}  // namespace

DbError connectError(const std::string& libpqMessage) {
  std::string message = trimmed(libpqMessage.c_str());
  std::string_view m = message;
  if (auto at = m.find("FATAL:  "); at != std::string_view::npos) {
    // 8 is the length of "FATAL:  " with its two spaces; only the first line after it is kept.
    std::string_view server = m.substr(at + 8);
    server = server.substr(0, server.find('\n'));
    // The server's login refusals carry fixed SQLSTATEs; libpq keeps only the text.
    struct Known {
      std::string_view part;
      const char* code;
    };
    static constexpr Known known[] = {
        {"password authentication failed", "28P01"},
        {"no pg_hba.conf entry", "28000"},
        {"database \"", "3D000"},
        {"role \"", "28000"},
        {"the database system is starting up", "57P03"},
        {"the database system is shutting down", "57P03"},
        {"the database system is in recovery mode", "57P03"},
        {"sorry, too many clients already", "53300"},
        {"permission denied for database", "42501"},
    };
    std::string code;
    for (const auto& k : known) {
      // The first matching prefix wins. Prefixes ending in a quote match only when the text also
      // says "does not exist", so "database \"x\" does not exist" gets 3D000 while other messages
      // starting with those words get no code.
      if (server.starts_with(k.part) && (k.part.back() != '"' || contains(server, "does not exist"))) {
        code = k.code;
        break;
      }
    }
    // A FATAL line with no known prefix still returns the server's text, with an empty code.
    return DbError{std::string(server), code};
  }
  struct System {
    std::string_view part;
    const char* code;
  };
  static constexpr System system[] = {
      {"Connection refused", "ECONNREFUSED"},          {"timeout expired", "ETIMEDOUT"},
      {"could not translate host name", "ENOTFOUND"}, {"No route to host", "EHOSTUNREACH"},
      {"Network is unreachable", "ENETUNREACH"},       {"Connection reset by peer", "ECONNRESET"},
  };
  // Without a FATAL line, the phrase may appear anywhere and the whole trimmed message is kept,
  // e.g. text containing "timeout expired" gets "ETIMEDOUT".
  for (const auto& s : system) {
    if (contains(m, s.part)) return DbError{message, s.code};
  }
  return DbError{message, ""};
}

PgConnection::PgConnection(asio::any_io_executor executor) : socket_(executor), timer_(executor) {}

PgConnection::~PgConnection() { close(); }

// `stopIdle` runs first so pending timer and socket waits are cancelled and their completions
// ignored. The descriptor is released, not closed, because PQfinish closes it, and this happens
// before PQfinish so Asio never holds a number libpq has given up. Both steps are guarded, so a
// second call does nothing.
void PgConnection::close() {
  stopIdle();
  if (socket_.is_open()) socket_.release();
  if (conn_) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
}

std::string PgConnection::lastError() const { return conn_ ? trimmed(PQerrorMessage(conn_)) : kClosed.message; }

// Installed as the notice receiver once `open` succeeds. The nonlocalised severity is compared so
// the check holds whatever language the server reports in; the FATAL text left in `fatal_` makes
// `reusable` false and ends the idle read watch.
void PgConnection::onNotice(void* self, const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity && std::string_view(severity) == "FATAL") {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    static_cast<PgConnection*>(self)->fatal_ = primary ? primary : "";
  }
}

// `shared_from_this` keeps the object alive across suspensions, so it must already be owned by a
// shared_ptr.
asio::awaitable<std::optional<DbError>> PgConnection::open(const PoolOptions& options) {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + options.connectionTimeout;
  // The deadline handler acts only while `idleEpoch_` still equals this value; EndOpen bumps it on
  // every return.
  const unsigned epoch = ++idleEpoch_;
  timedOut_ = false;
  std::optional<asio::ip::tcp::resolver> resolver;
  // On every way out the deadline's completion becomes stale, so it never
  // reaches `resolver` after this frame is gone.
  struct EndOpen {
    PgConnection* c;
    ~EndOpen() {
      ++c->idleEpoch_;
      c->timer_.cancel();
    }
  } endOpen{this};
  timer_.expires_at(deadline);
  // On expiry it marks `timedOut_` and cancels whichever wait is pending (socket or resolve), so
  // the suspended coroutine wakes and reports the timeout.
  timer_.async_wait([weak = weak_from_this(), epoch, &resolver](boost::system::error_code ec) {
    auto s = weak.lock();
    if (ec || !s || s->idleEpoch_ != epoch) return;
    s->timedOut_ = true;
    boost::system::error_code ignored;
    if (s->socket_.is_open()) s->socket_.cancel(ignored);
    if (resolver) resolver->cancel();
  });
  // Rounds up to whole seconds: 1500 ms gives 2, 1000 ms gives 1.
  const auto timeoutError = [&] {
    close();
    const auto seconds = (options.connectionTimeout.count() + 999) / 1000;
    return DbError{"не удалось открыть соединение с базой за " + std::to_string(seconds) + " с", "ETIMEDOUT"};
  };

  // Name resolution inside libpq would block the loop: resolve here and hand
  // libpq the addresses.
  std::string hosts = options.host.empty() ? "localhost" : options.host;
  std::string addresses;
  boost::system::error_code parseEc;
  // A literal IP address, or text starting with '/' (a Unix socket directory), goes to libpq
  // unchanged; only other text is resolved. `hosts` is never empty here because it defaults to
  // "localhost".
  asio::ip::make_address(hosts, parseEc);
  if (parseEc && hosts.front() != '/') {
    resolver.emplace(executor);
    // The resolver sits in the optional so the deadline handler can cancel it while this wait is
    // pending.
    auto [ec, found] = co_await resolver->async_resolve(hosts, std::to_string(options.port),
                                                         asio::as_tuple(asio::use_awaitable));
    resolver.reset();
    // Checked first so a resolve cancelled by the deadline reports the timeout rather than a name
    // error.
    if (timedOut_) co_return timeoutError();
    if (ec || found.empty()) {
      co_return DbError{"could not translate host name \"" + hosts + "\" to address: " + ec.message(), "ENOTFOUND"};
    }
    // Builds parallel lists: a name with addresses A and B gives hostaddr "A,B" and host "db,db",
    // so libpq tries each address in turn under the same name.
    std::string names;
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

  const std::string port = std::to_string(options.port);
  // TLS and GSS encryption are turned off and the client encoding fixed; both arrays end with
  // nullptr, and the final 0 to PQconnectStartParams keeps `dbname` from being read as a
  // connection string.
  std::vector<const char*> keys = {"host", "port", "dbname", "user", "password",
                                   "sslmode", "gssencmode", "client_encoding"};
  std::vector<const char*> values = {hosts.c_str(), port.c_str(), options.database.c_str(), options.user.c_str(),
                                     options.password.c_str(), "disable", "disable", "UTF8"};
  if (!addresses.empty()) {
    keys.push_back("hostaddr");
    values.push_back(addresses.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The `c_str` pointers stay valid because `hosts`, `port` and `addresses` are not changed from
  // here on.
  conn_ = PQconnectStartParams(keys.data(), values.data(), 0);
  if (!conn_) {
    co_return DbError{"out of memory", ""};
  }
  // A bad status right after the start means libpq refused the parameters before any I/O.
  if (PQstatus(conn_) == CONNECTION_BAD) {
    DbError error = connectError(PQerrorMessage(conn_));
    close();
    co_return error;
  }

  // libpq's protocol starts the poll loop as if the last poll asked to write.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) {
      DbError error = connectError(PQerrorMessage(conn_));
      close();
      co_return error;
    }
    if (timedOut_) co_return timeoutError();
    // libpq may have closed its socket and opened another under the same
    // number while trying the next address: register it afresh every step.
    if (socket_.is_open()) socket_.release();
    // A negative socket means libpq has none open; treated as a failed attempt.
    if (PQsocket(conn_) < 0) {
      DbError error = connectError(PQerrorMessage(conn_));
      close();
      co_return error;
    }
    socket_.assign(PQsocket(conn_));
    // A failed wait needs no check of its own: libpq's next poll reports it.
    co_await socket_.async_wait(state == PGRES_POLLING_READING ? Wait::wait_read : Wait::wait_write,
                                asio::as_tuple(asio::use_awaitable));
    // A timeout here means the deadline's cancel woke the wait; a null `conn_` means `close` ran
    // meanwhile.
    if (timedOut_) co_return timeoutError();
    if (!conn_) co_return kClosed;
    state = PQconnectPoll(conn_);
  }
  // Non-blocking mode keeps PQsend* and PQflush from blocking the loop.
  syncSocket();
  PQsetnonblocking(conn_, 1);
  PQsetNoticeReceiver(conn_, &PgConnection::onNotice, this);
  co_return std::nullopt;
}

asio::awaitable<ExecOutcome> PgConnection::exec(const std::string& sql,
                                                const std::vector<std::optional<std::string>>& params,
                                                bool extended) {
  auto self = shared_from_this();
  // libpq closes its socket itself when the connection breaks: let go of the
  // descriptor before anything else can reuse its number.
  struct Sync {
    PgConnection* c;
    ~Sync() { c->syncSocket(); }
  } sync{this};
  ExecOutcome out;
  // Statements run only on an open, healthy connection.
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
    out.error = conn_ ? DbError{lastError(), ""} : kClosed;
    co_return out;
  }
  // Resyncs the descriptor, returns at once when it is already readable or writable, and otherwise
  // waits. False when libpq has no socket, the wait failed (as when `stopIdle` or `close` cancels
  // it) or `close` ran during it.
  const auto wait = [&](Wait type) -> asio::awaitable<bool> {
    syncSocket();
    if (!socket_.is_open()) co_return false;
    if (readyNow(type)) co_return true;
    auto [ec] = co_await socket_.async_wait(type, asio::as_tuple(asio::use_awaitable));
    co_return !ec && conn_;
  };
  // PQflush gives 0 once everything is sent and 1 while data remains, which waits for writability
  // and retries; -1 is a failure.
  const auto flush = [&]() -> asio::awaitable<bool> {
    for (;;) {
      int r = PQflush(conn_);
      if (r == 0) co_return true;
      if (r < 0 || !co_await wait(Wait::wait_write)) co_return false;
    }
  };

  int sent = 0;
  // Parameters go as text with no declared types and text results (the trailing 0); an empty
  // optional becomes a null pointer, which libpq sends as SQL NULL.
  if (!extended && params.empty()) {
    sent = PQsendQuery(conn_, sql.c_str());
  } else {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    sent = PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  }
  if (!sent) {
    out.error = DbError{lastError(), ""};
    co_return out;
  }
  if (!co_await flush()) {
    out.error = conn_ ? DbError{lastError(), ""} : kClosed;
    co_return out;
  }

  // Only the first error is kept; later ones are dropped.
  const auto fail = [&](DbError error) {
    if (!out.error) out.error = std::move(error);
  };
  for (;;) {
    bool finished = false;
    // While PQisBusy is false PQgetResult does not block; a null result means every result of the
    // text has arrived.
    while (conn_ && !PQisBusy(conn_)) {
      PGresult* r = PQgetResult(conn_);
      if (!r) {
        finished = true;
        break;
      }
      switch (PQresultStatus(r)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY:
          // Each success replaces the previous result, so the last statement's stays. Once an
          // error is recorded, later results are cleared. Nulling `r` hands ownership to the
          // shared_ptr and skips the PQclear below.
          if (!out.error) {
            out.result = std::shared_ptr<PGresult>(r, ResultDeleter{});
            r = nullptr;
          }
          break;
        case PGRES_COPY_IN:
          // No data can come from the frame: refuse the copy, the server ends it.
          PQputCopyEnd(conn_, "COPY FROM STDIN не поддерживается");
          if (!co_await flush()) fail(kClosed);
          break;
        // Copy rows are fetched in async mode and discarded. 0 means none is buffered yet, so it
        // waits and consumes input; -1 ends the copy, whose status comes from the next
        // PQgetResult, and -2 is an error.
        case PGRES_COPY_OUT:
          for (;;) {
            char* buffer = nullptr;
            int n = PQgetCopyData(conn_, &buffer, 1);
            if (n > 0) {
              PQfreemem(buffer);
            } else if (n == 0) {
              if (!co_await wait(Wait::wait_read) || !PQconsumeInput(conn_)) break;
            } else {
              break;
            }
          }
          break;
        default:
          // Error statuses are recorded but draining goes on, so the connection ends with no
          // results pending.
          fail(resultError(r));
      }
      // Frees every result not handed to `out`.
      if (r) PQclear(r);
    }
    if (finished) break;
    if (!conn_) {
      fail(kClosed);
      break;
    }
    if (!co_await wait(Wait::wait_read)) {
      fail(kClosed);
      break;
    }
    // Reading may make libpq close its socket, so the descriptor is resynced before any further
    // wait.
    const bool read = PQconsumeInput(conn_) != 0;
    syncSocket();
    // When the connection is bad the loop goes round again, and PQgetResult yields libpq's error
    // result for the broken connection, recorded by the default case. Otherwise the read failure
    // itself ends the statement.
    if (!read) {
      // The connection broke: take the error result libpq makes of it.
      if (PQstatus(conn_) != CONNECTION_BAD) {
        fail(DbError{lastError(), ""});
        break;
      }
    }
  }
  // An error never comes with a partial result.
  if (out.error) out.result.reset();
  co_return out;
}

// Releases the wrapped descriptor when libpq's differs (closed or replaced), then wraps the
// current one; with no libpq socket (-1) `socket_` stays closed.
void PgConnection::syncSocket() {
  if (!conn_) return;
  const int fd = PQsocket(conn_);
  if (socket_.is_open() && socket_.native_handle() != fd) socket_.release();
  if (!socket_.is_open() && fd >= 0) socket_.assign(fd);
}

// A FATAL notice received earlier also rules the connection out.
bool PgConnection::reusable() const {
  return conn_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE && fatal_.empty();
}

// The timer and the read watch share the current epoch: whichever fires first calls `stopIdle`,
// whose bump silences the other. Callbacks are moved out before `stopIdle` because it clears them.
void PgConnection::watchIdle(std::chrono::milliseconds idleFor, std::function<void(std::string)> onBroken,
                             std::function<void()> onIdle) {
  if (!conn_) return;
  onBroken_ = std::move(onBroken);
  onIdle_ = std::move(onIdle);
  const unsigned epoch = idleEpoch_;
  timer_.expires_after(idleFor);
  timer_.async_wait([weak = weak_from_this(), epoch](boost::system::error_code ec) {
    auto s = weak.lock();
    if (ec || !s || s->idleEpoch_ != epoch) return;
    auto onIdle = std::move(s->onIdle_);
    s->stopIdle();
    if (onIdle) onIdle();
  });
  armReadWatch();
}

// A zero-timeout poll on libpq's current socket; false when there is none.
bool PgConnection::readyNow(Wait type) const {
  pollfd p{};
  p.fd = conn_ ? PQsocket(conn_) : -1;
  p.events = type == Wait::wait_write ? POLLOUT : POLLIN;
  return p.fd >= 0 && ::poll(&p, 1, 0) > 0;
}

// While idle, any input is consumed and notifications are freed unread. The watch re-arms while
// the connection stays healthy; otherwise `onBroken` gets the FATAL text if one came, else libpq's
// error. When data is already waiting the check is posted to the executor rather than run inline.
void PgConnection::armReadWatch() {
  const unsigned epoch = idleEpoch_;
  auto check = [weak = weak_from_this(), epoch](boost::system::error_code ec) {
    auto s = weak.lock();
    if (ec || !s || s->idleEpoch_ != epoch || !s->conn_) return;
    const bool read = PQconsumeInput(s->conn_) != 0;
    s->syncSocket();
    while (PGnotify* n = PQnotifies(s->conn_)) PQfreemem(n);
    if (read && PQstatus(s->conn_) == CONNECTION_OK && s->fatal_.empty()) {
      s->armReadWatch();
      return;
    }
    std::string message = s->fatal_.empty() ? s->lastError() : s->fatal_;
    auto onBroken = std::move(s->onBroken_);
    s->stopIdle();
    if (onBroken) onBroken(message);
  };
  if (readyNow(Wait::wait_read)) {
    asio::post(socket_.get_executor(), [check] { check({}); });
  } else {
    socket_.async_wait(Wait::wait_read, std::move(check));
  }
}

// Cancels any socket wait, including one that `exec` or `open` has pending, which then returns as
// closed.
void PgConnection::stopIdle() {
  ++idleEpoch_;
  onBroken_ = nullptr;
  onIdle_ = nullptr;
  timer_.cancel();
  if (socket_.is_open()) {
    boost::system::error_code ec;
    socket_.cancel(ec);
  }
}

}  // namespace pyxa::node::detail
