// The shift service's settings: built-in defaults, pyxa-shift.config.json and
// PYXASHIFT_* variables, merged once at start and read-only afterwards.
#pragma once

#include "common/settings.hpp"
#include "pg/pool.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace pyxa::shift {

// Writes one line of the service's output.
using LogFn = std::function<void(const std::string&)>;

// Defaults of the record that their users also fall back to.
inline constexpr const char* DEFAULT_HOST = "127.0.0.1";
inline constexpr std::int64_t DEFAULT_MAX_FAILED_ATTEMPTS = 5;
inline constexpr std::int64_t DEFAULT_LOCK_BASE_SECONDS = 5;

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

// When a workstation address is locked after failed sign-ins.
struct LockPolicy {
  std::int64_t maxFailedAttempts = DEFAULT_MAX_FAILED_ATTEMPTS;  // not a whole number: the default
  std::int64_t lockBaseSeconds = DEFAULT_LOCK_BASE_SECONDS;      // likewise
};

// The listener's TLS files, as the settings name them (resolved when read).
struct TlsFiles {
  std::string keyPath, certPath, caPath, pfxPath;  // "" when not a text
  std::string pfxPassphrase;
};

// The service's settings, read once from the record with each key's fallback.
struct ShiftSettings {
  pg::PoolOptions pool;                 // poolOptions of the `database` group (an empty one when not a group)
  std::string host = DEFAULT_HOST;      // "" or not a text: the default
  std::optional<unsigned short> port;   // none when `port` is not a whole number 0..65535 (or its digits)
  std::string portShown;                // the `port` member as the banner and the start failure show it
  bool allowInsecureHttp = false;       // only the boolean true
  TlsFiles tls;
  LockPolicy lock;

  static ShiftSettings fromRecord(const boost::json::object& record);
};

// A path from the settings, resolved against the settings file's folder.
std::filesystem::path resolvePath(const std::filesystem::path& configFile, const std::string& value);

}  // namespace pyxa::shift
