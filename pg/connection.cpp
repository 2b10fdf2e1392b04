#include "pg/connection.hpp"

#include "pg/detail/connection_state.hpp"

#include <libpq-fe.h>

namespace pyxa::pg {
namespace asio = boost::asio;
using Want = SocketWait::Want;

namespace {

Error resultError(const PGresult* r, const PGconn* conn) {
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  std::string message = primary ? std::string(primary) : trimmedMessage(r ? PQresultErrorMessage(r) : "");
  if (message.empty() && conn) message = trimmedMessage(PQerrorMessage(conn));
  return Error{message.empty() ? "statement failed" : message, state ? state : ""};
}

Error closedError() { return Error{kClosedMessage}; }

// libpq takes the statement and its text parameters as C strings, so a NUL
// inside one would cut it short without a word: such a text is refused
// before anything is sent, as PostgreSQL refuses a NUL in a text.
template <class Texts, class Text>
std::optional<Error> nulRefusal(const std::string& sql, const Texts& params, Text textOf) {
  bool nul = sql.find('\0') != std::string::npos;
  for (const auto& p : params) {
    const std::string* text = textOf(p);
    if (text && text->find('\0') != std::string::npos) nul = true;
  }
  if (!nul) return std::nullopt;
  return Error{std::string(kNulRefusedMessage), "22021"};
}

}  // namespace

// ---- state ----

void Connection::State::stopIdle() {
  ++idleEpoch;
  onBroken = nullptr;
  onIdle = nullptr;
  if (timer) timer->cancel();
  if (socket) socket->cancel();
}

void Connection::State::close() {
  stopIdle();
  if (socket) socket->release();
  if (conn) {
    PQfinish(conn);
    conn = nullptr;
  }
}

void Connection::State::followSocket() {
  if (socket && conn) socket->follow(PQsocket(conn));
}

std::string Connection::State::lastError() const {
  return conn ? trimmedMessage(PQerrorMessage(conn)) : std::string(kClosedMessage);
}

void Connection::State::receiveNotices() {
  PQsetNoticeReceiver(
      conn,
      [](void* self, const PGresult* result) {
        const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
        if (severity && std::string_view(severity) == "FATAL") {
          const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
          static_cast<State*>(self)->fatal = primary ? primary : "";
        }
      },
      this);
}

// ---- the connection ----

Connection::~Connection() { close(); }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Connection::close() {
  if (state_) state_->close();
}

bool Connection::isOpen() const { return state_ && state_->conn; }

bool Connection::reusable() const {
  return isOpen() && PQstatus(state_->conn) == CONNECTION_OK && PQtransactionStatus(state_->conn) == PQTRANS_IDLE &&
         state_->fatal.empty();
}

// ---- blocking use ----

Connection Connection::open(const ConnectOptions& options) {
  const std::string timeout = std::to_string((options.timeout.count() + 999) / 1000);
  std::vector<const char*> keys = {"host", "port", "dbname", "user", "password", "connect_timeout", "client_encoding"};
  std::vector<const char*> values = {options.host.c_str(),     options.port.c_str(), options.database.c_str(),
                                     options.user.c_str(),     options.password.c_str(), timeout.c_str(),
                                     "UTF8"};
  for (const auto& [key, value] : options.parameters) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  auto state = std::make_shared<State>();
  state->conn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (!state->conn) throw Error("out of memory");
  state->receiveNotices();
  if (PQstatus(state->conn) != CONNECTION_OK) {
    const std::string message = trimmedMessage(PQerrorMessage(state->conn));
    Error error = connectError(message);
    error.message = message.empty() ? "connection failed" : message;
    throw error;
  }
  return Connection(std::move(state));
}

Result Connection::exec(const std::string& sql, const std::vector<std::string>& params) {
  if (!isOpen()) throw closedError();
  if (auto refused = nulRefusal(sql, params, [](const std::string& p) { return &p; })) throw *refused;
  PGconn* conn = state_->conn;
  PGresult* raw = nullptr;
  if (params.empty()) {
    raw = PQexec(conn, sql.c_str());
  } else {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p.c_str());
    raw = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                       0);
  }
  Result result(raw);
  const auto status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  // The primary message alone, as a driver's error message: the statement
  // text is never part of it.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw resultError(raw, conn);
  return result;
}

std::string Connection::encryptPassword(const std::string& password, const std::string& role) {
  if (!isOpen()) throw closedError();
  char* verifier = PQencryptPasswordConn(state_->conn, password.c_str(), role.c_str(), "scram-sha-256");
  if (!verifier) {
    std::string message = trimmedMessage(PQerrorMessage(state_->conn));
    throw Error(message.empty() ? "password encryption failed" : message);
  }
  std::string out(verifier);
  PQfreemem(verifier);
  return out;
}

// ---- on the event loop ----

namespace {

// In these coroutines a co_await stands in a statement of its own, never
// inside && or ||: GCC 12 built such a condition in waitFor into code that
// crashed.

// Waits until the connection's socket is ready for `want`. A failed wait
// leaves the statement in progress inside libpq: nothing can run on this
// connection any more, so it counts as broken (the pool closes it).
asio::awaitable<bool> waitFor(Connection::State& s, Want want) {
  s.followSocket();
  const bool ready = co_await s.socket->ready(want);
  if (ready && s.conn) co_return true;
  if (s.conn && s.fatal.empty()) s.fatal = kClosedMessage;
  co_return false;
}

// Sends what libpq has queued, waiting for room as needed.
asio::awaitable<bool> flushAll(Connection::State& s) {
  for (;;) {
    int r = PQflush(s.conn);
    if (r == 0) co_return true;
    if (r < 0) co_return false;
    const bool ready = co_await waitFor(s, Want::write);
    if (!ready) co_return false;
  }
}

// Sends `sql` as a simple query, or with parameters as an extended one.
bool sendStatement(Connection::State& s, const std::string& sql, const Params& params, bool extended) {
  if (!extended && params.empty()) return PQsendQuery(s.conn, sql.c_str()) != 0;
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  return PQsendQueryParams(s.conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                           nullptr, 0) != 0;
}

// Takes one result of the statement into `out`: the first error is kept,
// rows go to `sink` when there is one. Frees `r` unless `out` keeps it.
// Copies are ended by endCopy instead.
void takeResult(PGconn* conn, PGresult* r, Outcome& out, RowSink* sink) {
  switch (PQresultStatus(r)) {
    case PGRES_SINGLE_TUPLE:
      if (sink && !out.error) sink->rows(r);
      break;
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      if (!out.error) {
        if (sink) {
          // Rows that came whole (a statement outside single-row mode).
          if (PQntuples(r) > 0) sink->rows(r);
          sink->statementEnd();
        }
        out.result = Result(r);
        r = nullptr;
      }
      break;
    default:
      if (!out.error) out.error = resultError(r, conn);
  }
  if (r) PQclear(r);
}

// Ends a COPY the statement started: no data can come with the statement,
// so a copy in is refused (the server ends it) and a copy out is read and
// dropped. False when the connection failed meanwhile.
asio::awaitable<bool> endCopy(Connection::State& s, ExecStatusType status) {
  if (status == PGRES_COPY_IN) {
    PQputCopyEnd(s.conn, "COPY FROM STDIN не поддерживается");
    co_return co_await flushAll(s);
  }
  for (;;) {
    char* buffer = nullptr;
    int n = PQgetCopyData(s.conn, &buffer, 1);
    if (n > 0) {
      PQfreemem(buffer);
      continue;
    }
    if (n < 0) co_return true;
    const bool ready = co_await waitFor(s, Want::read);
    if (!ready || !PQconsumeInput(s.conn)) co_return true;
  }
}

asio::awaitable<Outcome> runOn(std::shared_ptr<Connection::State> s, const std::string& sql, const Params& params,
                               bool extended, RowSink* sink) {
  // libpq closes its socket itself when the connection breaks: let go of the
  // descriptor before anything else can reuse its number.
  struct Follow {
    Connection::State* s;
    ~Follow() {
      if (s) s->followSocket();
    }
  } follow{s.get()};
  Outcome out;
  if (!s || !s->conn || !s->socket || PQstatus(s->conn) != CONNECTION_OK || !s->fatal.empty()) {
    out.error = !s || !s->conn ? closedError() : Error{s->fatal.empty() ? s->lastError() : s->fatal};
    co_return out;
  }
  if (auto refused = nulRefusal(sql, params, [](const std::optional<std::string>& p) { return p ? &*p : nullptr; })) {
    out.error = std::move(refused);
    co_return out;
  }
  if (!sendStatement(*s, sql, params, extended)) {
    out.error = Error{s->lastError()};
    co_return out;
  }
  if (sink) PQsetSingleRowMode(s->conn);
  if (!co_await flushAll(*s)) {
    out.error = s->conn ? Error{s->lastError()} : closedError();
    co_return out;
  }

  const auto fail = [&](Error error) {
    if (!out.error) out.error = std::move(error);
  };
  for (;;) {
    bool finished = false;
    while (s->conn && !PQisBusy(s->conn)) {
      PGresult* r = PQgetResult(s->conn);
      if (!r) {
        finished = true;
        break;
      }
      const ExecStatusType status = PQresultStatus(r);
      if (status != PGRES_COPY_IN && status != PGRES_COPY_OUT) {
        takeResult(s->conn, r, out, sink);
        continue;
      }
      PQclear(r);
      const bool ended = co_await endCopy(*s, status);
      if (!ended && status == PGRES_COPY_IN) fail(closedError());
    }
    if (finished) break;
    if (!s->conn) {
      fail(closedError());
      break;
    }
    const bool ready = co_await waitFor(*s, Want::read);
    if (!ready) {
      fail(closedError());
      break;
    }
    const bool read = PQconsumeInput(s->conn) != 0;
    s->followSocket();
    if (!read) {
      // The connection broke: take the error result libpq makes of it.
      if (PQstatus(s->conn) != CONNECTION_BAD) {
        fail(Error{s->lastError()});
        break;
      }
    }
  }
  if (out.error) out.result = Result();
  co_return out;
}

void armReadWatch(const std::shared_ptr<Connection::State>& state) {
  const unsigned epoch = state->idleEpoch;
  state->socket->onReady(Want::read, [weak = std::weak_ptr<Connection::State>(state), epoch](bool ready) {
    auto s = weak.lock();
    if (!ready || !s || s->idleEpoch != epoch || !s->conn) return;
    const bool read = PQconsumeInput(s->conn) != 0;
    s->followSocket();
    while (PGnotify* n = PQnotifies(s->conn)) PQfreemem(n);
    if (read && PQstatus(s->conn) == CONNECTION_OK && s->fatal.empty()) {
      armReadWatch(s);
      return;
    }
    std::string message = s->fatal.empty() ? s->lastError() : s->fatal;
    auto onBroken = std::move(s->onBroken);
    s->stopIdle();
    if (onBroken) onBroken(message);
  });
}

}  // namespace

asio::awaitable<Outcome> Connection::run(const std::string& sql, const Params& params, bool extended,
                                         RowSink* sink) {
  return runOn(state_, sql, params, extended, sink);
}

void Connection::watchIdle(std::chrono::milliseconds idleFor, std::function<void(std::string)> onBroken,
                           std::function<void()> onIdle) {
  if (!isOpen() || !state_->socket) return;
  State& s = *state_;
  s.onBroken = std::move(onBroken);
  s.onIdle = std::move(onIdle);
  const unsigned epoch = s.idleEpoch;
  s.timer->expires_after(idleFor);
  s.timer->async_wait([weak = std::weak_ptr<State>(state_), epoch](boost::system::error_code ec) {
    auto s = weak.lock();
    if (ec || !s || s->idleEpoch != epoch) return;
    auto onIdle = std::move(s->onIdle);
    s->stopIdle();
    if (onIdle) onIdle();
  });
  armReadWatch(state_);
}

void Connection::stopIdle() {
  if (state_) state_->stopIdle();
}

}  // namespace pyxa::pg
