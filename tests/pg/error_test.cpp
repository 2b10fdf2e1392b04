/*
 * Tests the PostgreSQL error type from three sides: how `Error::kind()` sorts a code into a class,
 * how `logText()` hides quoted input for data errors, and how `connectError()` takes the server's
 * message and SQLSTATE out of a libpq connection failure. Each test walks a table of cases, and
 * `SCOPED_TRACE` names the failing row.
 */
#include "pg/error.hpp"

#include <gtest/gtest.h>

namespace pyxa::pg {
namespace {

// Codes of one two-character class share a kind: 22021 and 22P02 both give data. The errno-style
// names give network or timeout, and the empty code gives none. P0001 and the named codes such as
// RESULT_TOO_LARGE all fall to other.
TEST(PgError, NamesTheSqlstateClass) {
  struct Case {
    const char* code;
    ErrorKind kind;
  } cases[] = {
      {"", ErrorKind::none},
      {"ECONNREFUSED", ErrorKind::network},
      {"ENOTFOUND", ErrorKind::network},
      {"ETIMEDOUT", ErrorKind::timeout},
      {"08006", ErrorKind::connection},
      {"22021", ErrorKind::data},
      {"22P02", ErrorKind::data},
      {"23505", ErrorKind::integrity},
      {"25P02", ErrorKind::transactionState},
      {"28P01", ErrorKind::authorization},
      {"3D000", ErrorKind::catalog},
      {"40001", ErrorKind::rollback},
      {"42P01", ErrorKind::syntaxOrAccess},
      {"53300", ErrorKind::resources},
      {"57P01", ErrorKind::operatorIntervention},
      {"XX000", ErrorKind::internal},
      {"P0001", ErrorKind::other},
      {"UNKNOWN_CONNECTION", ErrorKind::other},
      {"RESULT_TOO_LARGE", ErrorKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The message "x" plays no part; only the code decides the kind.
    EXPECT_EQ(Error("x", c.code).kind(), c.kind);
  }
}

// For data-class codes (22P02 and 22000 here), every double-quoted span becomes an ellipsis, so a
// rejected input value stays out of the log. With another class or no code, the text is kept word
// for word.
TEST(PgError, LeavesQuotedInputOfDataErrorsOutOfTheLog) {
  struct Case {
    const char* label;
    const char* message;
    const char* code;
    const char* logged;
  } cases[] = {
      {"data error quotes the input", "invalid input syntax for type uuid: \"not-a-uuid\"", "22P02",
       "invalid input syntax for type uuid: \"…\""},
      {"two quoted parts", "value \"a\" and \"b\"", "22000", "value \"…\" and \"…\""},
      {"other classes keep their message", "relation \"t\" does not exist", "42P01", "relation \"t\" does not exist"},
      {"no code", "connection \"x\" lost", "", "connection \"x\" lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Error(c.message, c.code).logText(), c.logged);
  }
}

// When libpq's text holds "FATAL:  ", the message is what follows it, without the trailing
// newline, and the code is read from the server's wording: 28P01, 3D000 and 57P03 here. A refused
// connection keeps the whole text minus the final newline and gets ECONNREFUSED. Unknown text gets
// an empty code.
TEST(PgError, ReadsTheServersRefusalOutOfLibpqsMessage) {
  struct Case {
    const char* label;
    const char* libpq;
    const char* message;
    const char* code;
  } cases[] = {
      {"wrong password",
       "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password authentication failed for user "
       "\"u\"\n",
       "password authentication failed for user \"u\"", "28P01"},
      {"no such database", "connection to server failed: FATAL:  database \"nope\" does not exist\n",
       "database \"nope\" does not exist", "3D000"},
      {"starting up", "connection to server failed: FATAL:  the database system is starting up\n",
       "the database system is starting up", "57P03"},
      {"refused", "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running?\n",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running?",
       "ECONNREFUSED"},
      {"unknown failure", "something else\n", "something else", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // `connectError` builds the `Error` straight from libpq's raw text; message and code are then
    // checked as plain fields.
    Error e = connectError(c.libpq);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.code, c.code);
  }
}

}  // namespace
}  // namespace pyxa::pg
