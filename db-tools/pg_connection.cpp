/*
 * Wraps a libpq connection for the role tools. The constructor connects with a fixed list of
 * settings and silences server notices. exec and execParams each run one statement and pass the
 * raw result to collect, which frees it, turns a failure into ToolError and copies each value into
 * Rows as text. scramVerifier asks libpq for the SCRAM-SHA-256 form of a password. After close()
 * the methods with a guard throw ToolError instead of touching libpq.
 */
#include "db-tools/pg_connection.hpp"

#include <libpq-fe.h>

#include <memory>

namespace pyxa::dbtools {
namespace {

// Strips spaces, tabs and line breaks at both ends, such as the newline that ends a libpq message.
// Text that is all blanks gives "", which each caller replaces with its own fallback message.
std::string trimmed(std::string text) {
  const char* blanks = " \t\r\n";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Notices (for example "role is already a member") would otherwise go to the
// error output; the installer reads both outputs as one JSON object.
void dropNotice(void*, const char*) {}

// Deleter that lets collect clear its result on every path, the throwing one included.
struct ResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};

}  // namespace

// PQfinish frees the PGconn even after a failed attempt, so the constructor can reset conn_ once
// it has the error text.
void PgConnection::Closer::operator()(PGconn* conn) const { PQfinish(conn); }

PgConnection::PgConnection(const ConnectionParams& params) {
  // libpq counts the time-out in whole seconds; round up so 8000 ms stays 8 s.
  std::string timeout = std::to_string((params.connectTimeoutMs + 999) / 1000);
  // Keys and values pair by index, and both lists end in nullptr. The final 0 passed to
  // PQconnectdbParams keeps dbname from being read as a whole connection string.
  const char* keys[] = {"host", "port", "dbname", "user", "password", "connect_timeout",
                        "client_encoding", "application_name", nullptr};
  const char* values[] = {params.host.c_str(), params.port.c_str(), params.database.c_str(), params.user.c_str(),
                          params.password.c_str(), timeout.c_str(), "UTF8", "pyxa-db-tools", nullptr};
  // conn_ owns the handle from here on, so any throw below still frees it. A null handle means
  // libpq could not allocate one.
  conn_.reset(PQconnectdbParams(keys, values, 0));
  if (!conn_) throw ToolError("out of memory");
  // Installed before any statement, so no later notice reaches the error output.
  PQsetNoticeProcessor(conn_.get(), dropNotice, nullptr);
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    // The message is copied out first because reset frees the memory it lives in.
    std::string message = trimmed(PQerrorMessage(conn_.get()));
    conn_.reset();
    throw ToolError(message.empty() ? "connection failed" : message);
  }
}

Rows PgConnection::exec(const std::string& sql) {
  if (!conn_) throw ToolError("connection is closed");
  return collect(PQexec(conn_.get(), sql.c_str()));
}

Rows PgConnection::execParams(const std::string& sql, const std::vector<std::string>& params) {
  if (!conn_) throw ToolError("connection is closed");
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  // With no types, lengths or formats, every parameter goes as text and the server infers its
  // type. The last 0 asks for text results.
  return collect(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                              values.data(), nullptr, nullptr, 0));
}

Rows PgConnection::collect(PGresult* raw) {
  std::unique_ptr<PGresult, ResultFree> result(raw);
  // A null result, for example from a lost connection, is handled as a fatal error.
  auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    // The primary message alone, as a driver's error message; the statement
    // text is never part of it.
    const char* primary = result ? PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    // With no result or no primary field, the connection's own message is used.
    std::string message = primary ? primary : trimmed(PQerrorMessage(conn_.get()));
    throw ToolError(message.empty() ? "statement failed" : message);
  }
  Rows rows;
  int n = PQntuples(result.get()), fields = PQnfields(result.get());
  for (int r = 0; r < n; ++r) {
    auto& row = rows.emplace_back();
    // Each value is copied with its length. A NULL field gives an empty string from PQgetvalue, so
    // it reads as "".
    for (int f = 0; f < fields; ++f) row.emplace_back(PQgetvalue(result.get(), r, f), PQgetlength(result.get(), r, f));
  }
  return rows;
}

std::string PgConnection::scramVerifier(const std::string& password, const std::string& role) {
  if (!conn_) throw ToolError("connection is closed");
  // The verifier is made on the client. libpq allocates it, so it is copied into a std::string and
  // then released with PQfreemem.
  char* verifier = PQencryptPasswordConn(conn_.get(), password.c_str(), role.c_str(), "scram-sha-256");
  if (!verifier) {
    std::string message = trimmed(PQerrorMessage(conn_.get()));
    throw ToolError(message.empty() ? "password encryption failed" : message);
  }
  std::string out(verifier);
  PQfreemem(verifier);
  return out;
}

}  // namespace pyxa::dbtools
