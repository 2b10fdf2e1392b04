// The database role stage: runs the role tool (db-auto-setup of the install
// folder) with the administrator connection in its environment and reads the
// roles' names and new passwords back from its one JSON object.
#pragma once

#include "installer/error.hpp"
#include "installer/local_config.hpp"

#include <string>
#include <string_view>

namespace pyxa::installer {

// The role tool's result; JSON keys ok, appUser, ... (any letter case).
struct DbRoleResult {
  bool OK = false;
  std::string AppUser;
  std::string AppPassword;
  std::string MigrationUser;
  std::string MigrationPassword;
  std::string OwnerRole;
};

inline constexpr const char* kDbRoleResultError = "не удалось получить параметры технических ролей PostgreSQL";

// Reads `text` as exactly one JSON object (nothing before or after it) into
// `result`: keys match without regard to letter case, unknown keys are
// ignored, a missing key (or one of the wrong type) leaves its member empty.
// False when the text is not one object.
bool parseDbRoleResult(std::string_view text, DbRoleResult& result);

// Starts `tool` with no arguments in `installFolder`, with this process's
// environment followed by PYXA_ADMIN_HOST, _PORT, _NAME, _USER, _PASSWORD
// from the settings' database group; waits and reads its combined output.
// Errors: the trimmed output when it fails to start or ends non-zero, else
// kDbRoleResultError when the output is not one object with ok true.
Error setupDbRoles(const std::string& tool, const std::string& installFolder, const LocalPyxaConfig& settings,
                   DbRoleResult& result);
// The tool's place in the install folder: <install>\db-auto-setup.exe.
std::string dbRoleToolPath(const std::string& installFolder);

}  // namespace pyxa::installer
