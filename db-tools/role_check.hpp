// db-check: connects as the working and as the migration role and checks that
// both are distinct roles without superuser rights.
#pragma once

#include "db-tools/role_setup.hpp"

#include <string>

namespace pyxa::dbtools {

// One connection group from <prefix>_HOST, _PORT, _NAME, _USER, _PASSWORD.
ConnectionParams readCheckGroup(const std::string& prefix, const EnvLookup& env = processEnv);

struct RoleCheckResult {
  std::string app;        // current_user of the working group
  std::string migration;  // current_user of the migration group
};

// Connects with each group in turn; throws pg::Error on a failed connection,
// ToolError on a superuser role or the same role for both.
RoleCheckResult checkRoles(const ConnectionParams& app, const ConnectionParams& migration);

// {"ok":true,"app":...,"migration":...} without spaces.
std::string checkJson(const RoleCheckResult& result);

}  // namespace pyxa::dbtools
