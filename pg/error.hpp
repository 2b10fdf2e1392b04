// A failed database step: the server's own message and SQLSTATE, or the
// client's message and one of its codes. Returned as a value by the calls on
// the event loop and thrown by the blocking ones and the shift service's
// queries; its kind is the SQLSTATE class.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace pyxa::pg {

// The SQLSTATE classes the programs tell apart, and the client's own failures.
enum class ErrorKind {
  none,                  // no code
  network,               // the client's ECONNREFUSED, ENOTFOUND, EHOSTUNREACH, ...
  timeout,               // the client's ETIMEDOUT
  connection,            // 08: connection exception
  data,                  // 22: data exception (its message quotes the input)
  integrity,             // 23: integrity constraint violation
  transactionState,      // 25: invalid transaction state
  authorization,         // 28: the login was refused (wrong password, unknown role)
  catalog,               // 3D: invalid catalog name (no such database)
  rollback,              // 40: transaction rollback (serialization failure, deadlock)
  syntaxOrAccess,        // 42: syntax error or access rule violation
  resources,             // 53: insufficient resources
  operatorIntervention,  // 57: operator intervention (shutdown, cannot connect now)
  internal,              // XX: internal error
  other,                 // any other SQLSTATE or code
};

// What PostgreSQL answers for a NUL inside a text (SQLSTATE 22021); the
// client gives the same for a statement or text parameter holding one.
inline constexpr std::string_view kNulRefusedMessage = "invalid byte sequence for encoding \"UTF8\": 0x00";

// The kind of a SQLSTATE or client code.
ErrorKind errorKind(std::string_view code);

class Error : public std::exception {
 public:
  Error() = default;
  Error(std::string message, std::string code = {}) : message(std::move(message)), code(std::move(code)) {}

  const char* what() const noexcept override { return message.c_str(); }
  ErrorKind kind() const { return errorKind(code); }
  // The message as it may go to a log: for data errors, whose messages quote
  // the offending input, the quoted parts are left out.
  std::string logText() const;

  std::string message;  // PostgreSQL's primary message, or the client's
  std::string code;     // SQLSTATE, a client code (ECONNREFUSED, ETIMEDOUT, ...) or empty
};

// The error of a failed connection attempt from libpq's message: the
// server's own message when it refused the login (with the SQLSTATE that
// refusal carries), otherwise libpq's; the code where known.
Error connectError(std::string_view libpqMessage);

// `text` without trailing line breaks and blanks.
std::string trimmedMessage(const char* text);

}  // namespace pyxa::pg
