// db-auto-setup: creates or renews the three technical roles of the factory
// database (working, migration, schema owner) and hands the schema to the owner.
#pragma once

#include "pg/connection.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pyxa::dbtools {

// A failure of the tool's own with the message it prints on its error output
// (the database's failures come as pg::Error).
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where and as whom a tool connects; the port is handed to libpq as written.
using ConnectionParams = pg::ConnectOptions;
// A blocking connection as the tools open it: 8 s to connect, named
// pyxa-db-tools, server notices dropped so that nothing but the tool's own
// result reaches its outputs. Throws pg::Error with libpq's message.
pg::Connection connectTool(ConnectionParams params);

// Reads one environment variable; "" when it is unset.
using EnvLookup = std::function<std::string(const char*)>;
std::string processEnv(const char* name);

struct RoleNames {
  std::string app = "pyxa_app";
  std::string migration = "pyxa_migrator";
  std::string owner = "pyxa_schema_owner";
};

// The tool's result, printed as one JSON object.
struct DbRoleResult {
  bool ok = false;
  std::string appUser;
  std::string appPassword;
  std::string migrationUser;
  std::string migrationPassword;
  std::string ownerRole;
};

// `name` in double quotes (inner quotes doubled) when it is a letter or "_"
// followed by at most 62 letters, digits or "_"; else throws ToolError
// "Недопустимое имя роли: <name>".
std::string ident(std::string_view name);
// `text` in single quotes with inner single quotes doubled.
std::string literal(std::string_view text);

// The administrator connection from PYXA_ADMIN_*; throws ToolError when the
// database name or the user is missing.
ConnectionParams readAdminSettings(const EnvLookup& env = processEnv);

// One role's row of the role table.
struct RoleSpec {
  std::string name;
  std::string attributes;  // e.g. "LOGIN INHERIT NOSUPERUSER ..."
  int connectionLimit = -1;  // -1: not set
};
// CREATE ROLE (absent) or ALTER ROLE ... WITH (present); `passwordVerifier`
// empty means no PASSWORD clause.
std::string roleStatement(bool exists, const RoleSpec& role, const std::string& passwordVerifier);
// The DO block that hands tables and views, then sequences, of schema public
// to `owner`.
std::string ownershipBlock(const std::string& owner);
// The privilege statements in their order; `database` is checked by `ident`.
std::vector<std::string> privilegeStatements(const std::string& database, const RoleNames& roles);
// The per-role settings in their order.
std::vector<std::string> roleSettingStatements(const RoleNames& roles);

// Runs every step on one connection and returns the result with the new
// passwords; throws ToolError (or another std::exception) on the first failure.
// The role names, the database name (by `ident`) and an administrator login
// that is one of the roles are refused before connecting.
DbRoleResult setupRoles(const ConnectionParams& admin, const RoleNames& roles = {});

// {"ok":true,"appUser":...} in its key order, without a line break.
std::string resultJson(const DbRoleResult& result);

}  // namespace pyxa::dbtools
