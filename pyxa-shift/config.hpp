// The shift service's settings: built-in defaults, pyxa-shift.config.json and
// PYXASHIFT_* variables, merged once at start and read-only afterwards.
#pragma once

#include "common/settings.hpp"

#include <boost/json/object.hpp>

#include <filesystem>
#include <span>
#include <string>

namespace pyxa::shift {

// The default record: every key the service reads, with its default value.
boost::json::object defaults();
// The variables that override the record, in the order they are applied.
std::span<const settings::EnvBinding> environmentBindings();

// The folder of the running program (resolved through /proc/self/exe).
std::filesystem::path programDir();
// pyxa-shift.config.json beside the program.
std::filesystem::path defaultConfigPath();

// defaults <- file (deepMerge) <- environment. Throws settings::FileError when
// the file exists but does not read or parse. `getenv` is for tests.
boost::json::object load(const std::filesystem::path& file, const settings::EnvReader& getenv = {});

// Options of the service's one PostgreSQL pool.
struct PoolOptions {
  std::string host;
  std::string port;  // text handed to libpq; "" when the setting holds no number
  std::string database;
  std::string user;
  std::string password;
  int max = 10;                // connections open at once
  int idleTimeoutMs = 30000;   // an idle connection is closed after this
  int connectTimeoutMs = 10000;  // opening or waiting for a connection fails after this
};

// The pool options of a `database` group; a poolMax of 0 or missing means 10.
PoolOptions poolOptions(const boost::json::object& database);

// A path from the settings, resolved against the settings file's folder.
std::filesystem::path resolvePath(const std::filesystem::path& configFile, const std::string& value);

}  // namespace pyxa::shift
