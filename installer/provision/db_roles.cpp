/*
 * Runs the role tool as a child process and turns its captured output into a DbRoleResult.
 * setupDbRoles starts it with the administrator settings as environment variables, then hands the
 * whole output to parseDbRoleResult. The stage succeeds only when that output is a single JSON
 * object with ok true.
 */
#include "installer/provision/db_roles.hpp"

#include "installer/driver.hpp"
#include "installer/paths.hpp"
#include "platform/platform.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace pyxa::installer {
// result is reset only after the text parses as an object, so rejected text leaves it untouched.
// texts maps each key to its member through a pointer to member. For example,
// {"OK":true,"appuser":"a","appPassword":5} sets OK and AppUser and leaves AppPassword empty,
// because 5 is not a string.
bool parseDbRoleResult(std::string_view text, DbRoleResult& result) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);  // refuses any text after the value
  if (ec || !value.is_object()) return false;
  result = {};
  struct Member {
    const char* key;
    std::string DbRoleResult::*text;
  };
  static constexpr Member texts[] = {{"appUser", &DbRoleResult::AppUser},
                                     {"appPassword", &DbRoleResult::AppPassword},
                                     {"migrationUser", &DbRoleResult::MigrationUser},
                                     {"migrationPassword", &DbRoleResult::MigrationPassword},
                                     {"ownerRole", &DbRoleResult::OwnerRole}};
  for (const auto& [key, v] : value.as_object()) {
    if (equalFoldAscii(key, "ok")) {
      if (v.is_bool()) result.OK = v.as_bool();
      continue;
    }
    for (const auto& m : texts)
      if (equalFoldAscii(key, m.key) && v.is_string()) result.*m.text = std::string(v.as_string());
  }
  return true;
}

std::string dbRoleToolPath(const std::string& installFolder) {
  return joinPath({installFolder, std::string("db-auto-setup") + kExeSuffix}, kNativePaths);
}

Error setupDbRoles(const std::string& tool, const std::string& installFolder, const LocalPyxaConfig& settings,
                   DbRoleResult& result) {
  platform::ProcessSpec spec;
  spec.program = platform::pathFromUtf8(tool);
  spec.workingDir = platform::pathFromUtf8(installFolder);
  spec.env = {{"PYXA_ADMIN_HOST", settings.Database.Host},
              {"PYXA_ADMIN_PORT", std::to_string(settings.Database.Port)},
              {"PYXA_ADMIN_NAME", settings.Database.Name},
              {"PYXA_ADMIN_USER", settings.Database.User},
              {"PYXA_ADMIN_PASSWORD", settings.Database.Password}};
  spec.output = platform::Output::capture;
  platform::ProcessResult run;
  std::error_code ec = platform::run(spec, run);
  // A start failure and a non-zero exit give the same error, the trimmed output, which may be
  // empty.
  if (ec || run.exitCode != 0) return std::string(trimSpace(run.output));
  if (!parseDbRoleResult(run.output, result) || !result.OK) return std::string(kDbRoleResultError);
  return std::nullopt;
}

}  // namespace pyxa::installer
