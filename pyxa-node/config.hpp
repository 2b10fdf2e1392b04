// The node agent's settings: built-in defaults, the settings file
// pyxa-node.config.json and PYXANODE_* environment variables, in rising
// precedence. Built once at start; only the attached runtime state changes later.
#pragma once

#include "common/settings.hpp"

#include <boost/json/object.hpp>

#include <cstdint>

#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pyxa::node {

inline constexpr const char* CONFIG_FILE_NAME = "pyxa-node.config.json";

// Defaults of the record that their users also fall back to.
inline constexpr std::int64_t DEFAULT_LOCAL_HTTP_PORT = 3100;
inline constexpr std::int64_t DEFAULT_SHIFT_SWITCH_THRESHOLD_MS = 60000;
inline constexpr std::int64_t DEFAULT_SHIFT_DRAIN_CHECK_INTERVAL_MS = 5000;
inline constexpr std::int64_t DEFAULT_SHIFT_DRAIN_MAX_WAIT_MS = 600000;
// The outbound channels' link check: a ping after this long without a byte
// from the peer, the link dead after this long with nothing heard and no write moving.
inline constexpr std::int64_t DEFAULT_LINK_CHECK_INTERVAL_MS = 10000;
inline constexpr std::int64_t DEFAULT_LINK_DEAD_AFTER_MS = 30000;

// The settings record. `values` holds the merged keys exactly as the file and
// environment gave them: no value is validated at load; each component reads
// it once into its own typed options, applying each key's fallback there.
struct NodeSettings {
  boost::json::object values;
  std::filesystem::path configPath;  // the settings file (it may not exist)
  std::filesystem::path baseDir;     // folder that relative paths in the settings resolve from

  std::string text(std::string_view key, std::string_view fallback = {}) const {
    return settings::getText(values, key, fallback);
  }
  long long integer(std::string_view key, long long fallback) const {
    return settings::getInteger(values, key, fallback);
  }
  bool isTrue(std::string_view key) const { return settings::isTrue(values, key); }
  bool isNotFalse(std::string_view key) const { return settings::isNotFalse(values, key); }
  const boost::json::value* find(std::string_view key) const { return settings::find(values, key); }
  // An absolute path unchanged; a relative one joined to `baseDir`.
  std::filesystem::path resolvePath(const std::filesystem::path& path) const;
};

// Start-up failure of the settings; what() is the one line for standard error.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The defaults record, without `nodeVersion` (that comes from package.json).
const boost::json::object& DEFAULTS();
// The environment variables and the keys they set, in the order they apply.
std::span<const settings::EnvBinding> ENV_BINDINGS();

// The settings file: `argument` when given and not empty, else
// pyxa-node.config.json beside the program.
std::filesystem::path CONFIG_PATH(std::string_view argument = {});
// package.json, one folder above the program's folder.
std::filesystem::path packageJsonPath();

// The version from a package description file: `pyxaVersion` when present and
// not empty, else `version`, as text. Throws ConfigError when the file is
// missing, does not parse or has neither.
std::string readNodeVersion(const std::filesystem::path& packageJson);

struct LoadOptions {
  std::filesystem::path configPath = CONFIG_PATH();
  std::filesystem::path packageJson = packageJsonPath();
  settings::EnvReader getenv;  // std::getenv when empty
};

// Builds the record: defaults (with nodeVersion), merged with the file, then
// the environment. Throws ConfigError for a corrupt settings file
// ("Файл настроек <name> повреждён: ...") or an unusable package.json.
NodeSettings load(const LoadOptions& options = {});

}  // namespace pyxa::node
