/*
 * Prepares three PostgreSQL roles for db-auto-setup: a working login, a migration login and a
 * no-login owner whose membership the migration role receives. setupRoles validates every name
 * first and makes the passwords. Then, over one administrator connection, it creates or alters the
 * roles, hands objects in schema public to the owner, grants privileges, sets timeouts and rereads
 * pg_roles to confirm that neither login is a superuser. Names reach SQL only through ident and
 * literal, and resultJson reports the names and new passwords.
 */
#include "db-tools/role_setup.hpp"

#include "common/random.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdlib>

namespace pyxa::dbtools {
namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Wraps text in the quote and doubles each quote inside it; quoted("it's", '\'') gives 'it''s'.
std::string quoted(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    out += c;
    if (c == quote) out += c;
  }
  out += quote;
  return out;
}

// The migration role is NOINHERIT, so its owner membership gives it the owner's rights only after
// SET ROLE. The owner is NOLOGIN, so it is reached only through that membership.
const char* kAppAttributes = "LOGIN INHERIT NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION";
const char* kMigrationAttributes = "LOGIN NOINHERIT NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION";
const char* kOwnerAttributes = "NOLOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION";

// The name is sent as $1 rather than being spliced into the statement.
bool roleExists(pg::Connection& conn, const std::string& name) {
  return conn.exec("SELECT 1 FROM pg_roles WHERE rolname = $1", {name}).rows() > 0;
}

void createOrAlter(pg::Connection& conn, const RoleSpec& role, const std::string& password) {
  bool exists = roleExists(conn, role.name);
  // An empty password leaves the verifier empty, so roleStatement adds no PASSWORD clause. The
  // owner's password is left untouched.
  std::string verifier = password.empty() ? std::string() : conn.encryptPassword(password, role.name);
  conn.exec(roleStatement(exists, role, verifier));
}

}  // namespace

pg::Connection connectTool(ConnectionParams params) {
  // Overwrites the caller's timeout with 8 seconds and adds application_name to any settings
  // already present.
  params.timeout = std::chrono::seconds(8);
  params.parameters.push_back({"application_name", "pyxa-db-tools"});
  return pg::Connection::open(params);
}

// An unset variable and an empty one both read as "".
std::string processEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Accepts only ASCII letters, digits and underscores, at most 63 characters, not starting with a
// digit. "pyxa_app" comes back as "\"pyxa_app\"", while "app-1" throws. Quoting keeps letter case,
// so "App" and "app" are different roles.
std::string ident(std::string_view name) {
  bool valid = !name.empty() && name.size() <= 63 && (isLetter(name[0]) || name[0] == '_');
  for (std::size_t i = 1; valid && i < name.size(); ++i)
    valid = isLetter(name[i]) || isDigit(name[i]) || name[i] == '_';
  if (!valid) throw ToolError("Недопустимое имя роли: " + std::string(name));
  return quoted(name, '"');
}

// Single-quotes text with inner quotes doubled; here it carries the password verifier.
std::string literal(std::string_view text) { return quoted(text, '\''); }

// Database and user are required; an empty password is passed on as it is.
ConnectionParams readAdminSettings(const EnvLookup& env) {
  ConnectionParams params;
  params.host = env("PYXA_ADMIN_HOST");
  if (params.host.empty()) params.host = "localhost";
  params.port = env("PYXA_ADMIN_PORT");
  if (params.port.empty()) params.port = "5432";
  params.database = env("PYXA_ADMIN_NAME");
  params.user = env("PYXA_ADMIN_USER");
  params.password = env("PYXA_ADMIN_PASSWORD");
  if (params.database.empty() || params.user.empty())
    throw ToolError("Не найдены параметры локальной базы Pyxa");
  return params;
}

// For exists=false, the role {"pyxa_app", kAppAttributes, 20} and verifier V, this gives CREATE
// ROLE "pyxa_app" WITH LOGIN ... CONNECTION LIMIT 20 PASSWORD 'V'. A negative limit leaves the
// limit clause out.
std::string roleStatement(bool exists, const RoleSpec& role, const std::string& passwordVerifier) {
  std::string sql = (exists ? "ALTER ROLE " : "CREATE ROLE ") + ident(role.name) + " WITH " + role.attributes;
  if (role.connectionLimit >= 0) sql += " CONNECTION LIMIT " + std::to_string(role.connectionLimit);
  if (!passwordVerifier.empty()) sql += " PASSWORD " + literal(passwordVerifier);
  return sql;
}

std::string ownershipBlock(const std::string& owner) {
  // The owner's quoted name is a valid identifier, so it cannot close the
  // string literals or the dollar quote it is placed in.
  const std::string to = ident(owner);
  // One DO block, sent as a single statement. It hands ordinary and partitioned tables to the
  // owner first, then views and materialized views, each group in name order, and sequences last.
  return "DO $pyxa_ownership$\n"
         "DECLARE r record;\n"
         "BEGIN\n"
         "  FOR r IN SELECT n.nspname, c.relname, c.relkind FROM pg_class c\n"
         "      JOIN pg_namespace n ON n.oid = c.relnamespace\n"
         "      WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p', 'v', 'm')\n"
         "      ORDER BY CASE WHEN c.relkind IN ('r', 'p') THEN 0 ELSE 1 END, c.relname\n"
         "  LOOP\n"
         "    IF r.relkind IN ('r', 'p') THEN\n"
         "      EXECUTE format('ALTER TABLE %I.%I OWNER TO " + to + "', r.nspname, r.relname);\n"
         "    ELSIF r.relkind = 'v' THEN\n"
         "      EXECUTE format('ALTER VIEW %I.%I OWNER TO " + to + "', r.nspname, r.relname);\n"
         "    ELSE\n"
         "      EXECUTE format('ALTER MATERIALIZED VIEW %I.%I OWNER TO " + to + "', r.nspname, r.relname);\n"
         "    END IF;\n"
         "  END LOOP;\n"
         // Sequences linked to a column moved with their table above; moving
         // one of them on its own first would be refused.
         "  FOR r IN SELECT n.nspname, c.relname FROM pg_class c\n"
         "      JOIN pg_namespace n ON n.oid = c.relnamespace\n"
         "      WHERE n.nspname = 'public' AND c.relkind = 'S'\n"
         "      ORDER BY c.relname\n"
         "  LOOP\n"
         "    EXECUTE format('ALTER SEQUENCE %I.%I OWNER TO " + to + "', r.nspname, r.relname);\n"
         "  END LOOP;\n"
         "END\n"
         "$pyxa_ownership$";
}

// Only the owner may create in public once PUBLIC loses CREATE. The working role gets row access
// to existing tables and sequences, and default privileges give it the same on those the owner
// makes later. The migration role gets connect and usage only and works through its owner
// membership.
std::vector<std::string> privilegeStatements(const std::string& database, const RoleNames& roles) {
  const std::string db = ident(database), app = ident(roles.app), mig = ident(roles.migration),
                    owner = ident(roles.owner);
  return {
      "REVOKE CREATE ON SCHEMA public FROM PUBLIC",
      "GRANT CONNECT ON DATABASE " + db + " TO " + app + ", " + mig,
      "GRANT USAGE ON SCHEMA public TO " + app + ", " + mig,
      "GRANT CREATE, USAGE ON SCHEMA public TO " + owner,
      "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO " + app,
      "GRANT USAGE, SELECT ON ALL SEQUENCES IN SCHEMA public TO " + app,
      "ALTER DEFAULT PRIVILEGES FOR ROLE " + owner + " IN SCHEMA public GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO " + app,
      "ALTER DEFAULT PRIVILEGES FOR ROLE " + owner + " IN SCHEMA public GRANT USAGE, SELECT ON SEQUENCES TO " + app,
  };
}

// Per-role defaults, applied at each login: 60 s limits for the working role and 5 min limits for
// the migration role.
std::vector<std::string> roleSettingStatements(const RoleNames& roles) {
  const std::string app = ident(roles.app), mig = ident(roles.migration);
  return {
      "ALTER ROLE " + app + " SET statement_timeout = '60s'",
      "ALTER ROLE " + app + " SET idle_in_transaction_session_timeout = '60s'",
      "ALTER ROLE " + mig + " SET statement_timeout = '5min'",
      "ALTER ROLE " + mig + " SET idle_in_transaction_session_timeout = '5min'",
  };
}

DbRoleResult setupRoles(const ConnectionParams& admin, const RoleNames& roles) {
  // Every check that can refuse comes before anything changes: a run that
  // stopped half-way would leave the running services with old passwords.
  ident(roles.app);
  // These calls only validate the names and discard the results. The database name is checked here
  // too, because privilegeStatements quotes it later.
  ident(roles.migration);
  ident(roles.owner);
  ident(admin.database);
  // An administrator login that is one of the roles would be demoted and
  // given a new password by the run itself, and then be unusable.
  for (const std::string* role : {&roles.app, &roles.migration, &roles.owner})
    if (admin.user == *role)
      throw ToolError("Учётная запись администратора не может быть технической ролью Pyxa: " + admin.user);

  DbRoleResult result;
  result.appUser = roles.app;
  result.migrationUser = roles.migration;
  result.ownerRole = roles.owner;
  // Both passwords exist before any connection opens, so failing to make them changes nothing.
  result.appPassword = random::randomToken(30);
  result.migrationPassword = random::randomToken(30);

  // Each statement commits by itself; the connection closes on every way out.
  pg::Connection conn = connectTool(admin);
  // The working role gets a limit of 20 connections and the migration role 2. The owner gets no
  // limit and no password.
  createOrAlter(conn, {roles.app, kAppAttributes, 20}, result.appPassword);
  createOrAlter(conn, {roles.migration, kMigrationAttributes, 2}, result.migrationPassword);
  createOrAlter(conn, {roles.owner, kOwnerAttributes, -1}, "");
  // Makes the migration role a member of the owner, so after SET ROLE it can create and alter
  // objects the owner holds.
  conn.exec("GRANT " + ident(roles.owner) + " TO " + ident(roles.migration));
  conn.exec(ownershipBlock(roles.owner));
  for (const auto& sql : privilegeStatements(admin.database, roles)) conn.exec(sql);
  for (const auto& sql : roleSettingStatements(roles)) conn.exec(sql);

  // safe needs exactly two rows, both with rolsuper "f". If a role is missing or is a superuser,
  // the run throws and no JSON is printed.
  pg::Result rows = conn.exec("SELECT rolname, rolsuper FROM pg_roles WHERE rolname IN ($1, $2)",
                              {roles.app, roles.migration});
  bool safe = rows.rows() == 2;
  for (int r = 0; r < rows.rows(); ++r) safe = safe && rows.value(r, 1) == "f";
  if (!safe) throw ToolError("Не удалось безопасно подготовить технические роли PostgreSQL");

  result.ok = true;
  return result;
}

// Builds one object with the run's status, both logins with their new clear passwords, and the
// owner name.
std::string resultJson(const DbRoleResult& result) {
  boost::json::object out;
  out["ok"] = result.ok;
  out["appUser"] = result.appUser;
  out["appPassword"] = result.appPassword;
  out["migrationUser"] = result.migrationUser;
  out["migrationPassword"] = result.migrationPassword;
  out["ownerRole"] = result.ownerRole;
  return boost::json::serialize(out);
}

}  // namespace pyxa::dbtools
