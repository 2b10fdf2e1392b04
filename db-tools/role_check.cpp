/*
 * Backs db-check. readCheckGroup builds connection settings from one environment prefix.
 * checkRoles connects with each group through connectTool to learn which role it logs in as and
 * whether that role is a superuser. checkJson prints the two role names.
 */
#include "db-tools/role_check.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace pyxa::dbtools {
namespace {

struct Identity {
  std::string user;
  bool superuser = false;
};

Identity whoAmI(const ConnectionParams& params) {
  pg::Connection conn = connectTool(params);
  // rolsuper arrives as text, so only "t" counts as superuser.
  pg::Result rows = conn.exec("SELECT current_user, (SELECT rolsuper FROM pg_roles WHERE rolname = current_user)");
  if (rows.rows() != 1 || rows.columns() != 2) throw ToolError("current_user returned no row");
  return {std::string(rows.value(0, 0)), rows.value(0, 1) == "t"};
}

}  // namespace

ConnectionParams readCheckGroup(const std::string& prefix, const EnvLookup& env) {
  ConnectionParams params;
  // For prefix "PYXA_APP" this reads PYXA_APP_HOST and the rest. An empty host or port falls back
  // to localhost and 5432, while name, user and password may stay empty.
  params.host = env((prefix + "_HOST").c_str());
  if (params.host.empty()) params.host = "localhost";
  params.port = env((prefix + "_PORT").c_str());
  if (params.port.empty()) params.port = "5432";
  params.database = env((prefix + "_NAME").c_str());
  params.user = env((prefix + "_USER").c_str());
  params.password = env((prefix + "_PASSWORD").c_str());
  return params;
}

RoleCheckResult checkRoles(const ConnectionParams& app, const ConnectionParams& migration) {
  // The working group connects first, so its failure is the one reported when both would fail.
  Identity a = whoAmI(app);
  Identity m = whoAmI(migration);
  // The superuser test comes before the same-role test, so a superuser used for both groups
  // reports the superuser message.
  if (a.superuser || m.superuser) throw ToolError("технические роли Pyxa не должны быть SUPERUSER");
  if (a.user == m.user) throw ToolError("рабочая и миграционная роли должны быть разными");
  return {a.user, m.user};
}

std::string checkJson(const RoleCheckResult& result) {
  boost::json::object out;
  out["ok"] = true;
  out["app"] = result.app;
  out["migration"] = result.migration;
  return boost::json::serialize(out);
}

}  // namespace pyxa::dbtools
