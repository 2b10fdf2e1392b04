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
  const auto wait = [&](Want want) -> asio::awaitable<bool> {
    s->followSocket();
    if (co_await s->socket->ready(want) && s->conn) co_return true;
    // The statement stays in progress inside libpq: nothing can run on this
    // connection any more, so it counts as broken (the pool closes it).
    if (s->conn && s->fatal.empty()) s->fatal = kClosedMessage;
    co_return false;
  };
  const auto flush = [&]() -> asio::awaitable<bool> {
    for (;;) {
      int r = PQflush(s->conn);
      if (r == 0) co_return true;
      if (r < 0 || !co_await wait(Want::write)) co_return false;
    }
  };

  int sent = 0;
  if (!extended && params.empty()) {
    sent = PQsendQuery(s->conn, sql.c_str());
  } else {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    sent = PQsendQueryParams(s->conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  }
  if (!sent) {
    out.error = Error{s->lastError()};
    co_return out;
  }
  if (sink) PQsetSingleRowMode(s->conn);
  if (!co_await flush()) {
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
        case PGRES_COPY_IN:
          // No data can come with the statement: refuse the copy, the server ends it.
          PQputCopyEnd(s->conn, "COPY FROM STDIN не поддерживается");
          if (!co_await flush()) fail(closedError());
          break;
        case PGRES_COPY_OUT:
          for (;;) {
            char* buffer = nullptr;
            int n = PQgetCopyData(s->conn, &buffer, 1);
            if (n > 0) {
              PQfreemem(buffer);
            } else if (n == 0) {
              if (!co_await wait(Want::read) || !PQconsumeInput(s->conn)) break;
            } else {
              break;
            }
          }
          break;
        default:
          fail(resultError(r, s->conn));
      }
      if (r) PQclear(r);
    }
    if (finished) break;
    if (!s->conn) {
      fail(closedError());
      break;
    }
    if (!co_await wait(Want::read)) {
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
