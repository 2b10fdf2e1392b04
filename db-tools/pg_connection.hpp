// A move-only connection to PostgreSQL for the role tools: blocking libpq,
// one statement at a time, server notices dropped so that nothing but the
// tool's own result reaches its outputs.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace pyxa::dbtools {

// A failure with the message the tool prints on its error output.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ConnectionParams {
  std::string host;
  std::string port = "5432";  // handed to libpq as written; it checks the number
  std::string database;
  std::string user;
  std::string password;
  int connectTimeoutMs = 8000;
};

// One result as rows of text values; NULL reads as "".
using Rows = std::vector<std::vector<std::string>>;

class PgConnection {
 public:
  // Connects; throws ToolError with libpq's message when that fails.
  explicit PgConnection(const ConnectionParams& params);
  PgConnection(PgConnection&&) noexcept = default;
  PgConnection& operator=(PgConnection&&) noexcept = default;

  // Runs one statement (simple protocol); throws ToolError with the server's message.
  Rows exec(const std::string& sql);
  // Runs one statement with text parameters ($1, $2, ...).
  Rows execParams(const std::string& sql, const std::vector<std::string>& params);
  // The SCRAM-SHA-256 verifier of `password` for `role`, made here in the
  // client so that the clear password never travels to the server.
  std::string scramVerifier(const std::string& password, const std::string& role);

  void close() { conn_.reset(); }

 private:
  struct Closer {
    void operator()(PGconn* conn) const;
  };
  Rows collect(PGresult* result);
  std::unique_ptr<PGconn, Closer> conn_;
};

}  // namespace pyxa::dbtools
