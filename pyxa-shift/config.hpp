// The shift service's settings: built-in defaults, pyxa-shift.config.json and
// PYXASHIFT_* variables, merged once at start and read-only afterwards.
#pragma once

#include "common/settings.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>

#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace pyxa::shift {

// Writes one line of the service's output.
using LogFn = std::function<void(const std::string&)>;

// The default record: every key the service reads, with its default value.
boost::json::object defaults();
// The variables that override the record, in the order they are applied.
std::span<const settings::EnvBinding> environmentBindings();

// pyxa-shift.config.json beside the program.
std::filesystem::path defaultConfigPath();

// defaults <- file (deepMerge) <- environment. Throws settings::FileError when
// the file exists but does not read or parse. `getenv` is for tests.
boost::json::object load(const std::filesystem::path& file, const settings::EnvReader& getenv = {});

// The options of the service's one PostgreSQL pool from a `database` group:
// a poolMax of 0 or missing means 10 (at most 1000), idle 30 s, wait 10 s;
// sessions read dates in ISO style and name the service.
pg::PoolOptions poolOptions(const boost::json::object& database);

// A path from the settings, resolved against the settings file's folder.
std::filesystem::path resolvePath(const std::filesystem::path& configFile, const std::string& value);

}  // namespace pyxa::shift
