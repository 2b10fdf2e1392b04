/*
 * Builds the node's settings record from a built-in defaults object, the settings file and a table
 * of environment variable bindings, and finds the files that feed it. `load` takes a private copy
 * of the defaults and adds `nodeVersion` read from package.json. It then reads the settings file,
 * deep-merges it over that copy, drops `runtimeState`, and applies the environment last.
 * `DEFAULTS` and `ENV_BINDINGS` expose the two static tables. `CONFIG_PATH` and `packageJsonPath`
 * supply the default file locations that `LoadOptions` starts from.
 */
#include "pyxa-node/config.hpp"

#include "common/json_text.hpp"
#include "platform/platform.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace json = boost::json;
namespace fs = std::filesystem;

namespace pyxa::node {

using settings::EnvBinding;
using settings::EnvKind;

namespace {

// Nested objects (localTls, proxy, database, migrationDatabase) group related keys, and the
// environment table reaches them by dotted paths such as "localTls.keyPath". Byte limits are
// written as products: logMaxBytes is 10*1024*1024 = 10485760, and maxDbResponseBytes is
// 32*1024*1024 = 33554432.
json::object makeDefaults() {
  return json::object{
      {"controlHost", "localhost"},
      {"controlPort", 4000},
      {"tls", false},
      {"tlsRejectUnauthorized", true},
      {"nodeSecret", ""},
      {"logFile", "pyxa-node.log"},
      {"logMaxBytes", 10 * 1024 * 1024},
      {"dataHost", "localhost"},
      {"dataPort", 3000},
      {"maxDbResponseBytes", 32 * 1024 * 1024},
      {"localHttpPort", DEFAULT_LOCAL_HTTP_PORT},
      {"localListenHost", "127.0.0.1"},
      {"localAllowInsecureHttp", false},
      {"localTls",
       json::object{{"keyPath", ""}, {"certPath", ""}, {"caPath", ""}, {"pfxPath", ""}, {"pfxPassphrase", ""},
                    {"warnBeforeDays", 30}}},
      {"proxy",
       json::object{{"host", ""}, {"port", 0}, {"tls", false}, {"rejectUnauthorized", true}, {"username", ""},
                    {"password", ""}}},
      {"shiftAddress", ""},
      {"shiftSwitchThresholdMs", DEFAULT_SHIFT_SWITCH_THRESHOLD_MS},
      {"shiftDrainCheckIntervalMs", DEFAULT_SHIFT_DRAIN_CHECK_INTERVAL_MS},
      {"shiftDrainMaxWaitMs", DEFAULT_SHIFT_DRAIN_MAX_WAIT_MS},
      {"linkCheckIntervalMs", DEFAULT_LINK_CHECK_INTERVAL_MS},
      {"linkDeadAfterMs", DEFAULT_LINK_DEAD_AFTER_MS},
      {"database",
       json::object{{"host", ""}, {"port", 5432}, {"name", ""}, {"user", ""}, {"password", ""}, {"poolMax", 10}}},
      {"migrationDatabase",
       json::object{{"host", ""},
                    {"port", 5432},
                    {"name", ""},
                    {"user", ""},
                    {"password", ""},
                    {"role", "pyxa_schema_owner"}}},
  };
}

// Each row gives the variable name, the dotted key it sets and how its text is converted. Keys
// with no row, such as shiftDrainCheckIntervalMs, shiftDrainMaxWaitMs and nodeVersion, come only
// from the defaults, package.json or the file.
constexpr EnvBinding kEnvBindings[] = {
    {"PYXANODE_CONTROL_HOST", "controlHost", EnvKind::text},
    {"PYXANODE_CONTROL_PORT", "controlPort", EnvKind::integer},
    {"PYXANODE_TLS", "tls", EnvKind::flag},
    {"PYXANODE_TLS_REJECT_UNAUTHORIZED", "tlsRejectUnauthorized", EnvKind::verifyOff},
    {"PYXANODE_SECRET", "nodeSecret", EnvKind::text},
    {"PYXANODE_LOG_FILE", "logFile", EnvKind::text},
    {"PYXANODE_LOG_MAX_BYTES", "logMaxBytes", EnvKind::integer},
    {"PYXANODE_DATA_HOST", "dataHost", EnvKind::text},
    {"PYXANODE_DATA_PORT", "dataPort", EnvKind::integer},
    {"PYXANODE_MAX_DB_RESPONSE_BYTES", "maxDbResponseBytes", EnvKind::integer},
    {"PYXANODE_LOCAL_HTTP_PORT", "localHttpPort", EnvKind::integer},
    {"PYXANODE_LOCAL_LISTEN_HOST", "localListenHost", EnvKind::text},
    {"PYXANODE_LOCAL_ALLOW_INSECURE_HTTP", "localAllowInsecureHttp", EnvKind::flag},
    {"PYXANODE_LOCAL_TLS_KEY", "localTls.keyPath", EnvKind::text},
    {"PYXANODE_LOCAL_TLS_CERT", "localTls.certPath", EnvKind::text},
    {"PYXANODE_LOCAL_TLS_CA", "localTls.caPath", EnvKind::text},
    {"PYXANODE_LOCAL_TLS_PFX", "localTls.pfxPath", EnvKind::text},
    {"PYXANODE_LOCAL_TLS_PFX_PASSPHRASE", "localTls.pfxPassphrase", EnvKind::text},
    {"PYXANODE_LOCAL_TLS_WARN_DAYS", "localTls.warnBeforeDays", EnvKind::integer},
    {"PYXANODE_PROXY_HOST", "proxy.host", EnvKind::text},
    {"PYXANODE_PROXY_PORT", "proxy.port", EnvKind::integer},
    {"PYXANODE_PROXY_TLS", "proxy.tls", EnvKind::flag},
    {"PYXANODE_PROXY_REJECT_UNAUTHORIZED", "proxy.rejectUnauthorized", EnvKind::verifyOff},
    {"PYXANODE_PROXY_USERNAME", "proxy.username", EnvKind::text},
    {"PYXANODE_PROXY_PASSWORD", "proxy.password", EnvKind::text},
    {"PYXANODE_SHIFT_ADDRESS", "shiftAddress", EnvKind::text},
    {"PYXANODE_SHIFT_SWITCH_THRESHOLD_MS", "shiftSwitchThresholdMs", EnvKind::integer},
    {"PYXANODE_LINK_CHECK_INTERVAL_MS", "linkCheckIntervalMs", EnvKind::integer},
    {"PYXANODE_LINK_DEAD_AFTER_MS", "linkDeadAfterMs", EnvKind::integer},
    {"PYXANODE_DB_HOST", "database.host", EnvKind::text},
    {"PYXANODE_DB_PORT", "database.port", EnvKind::integer},
    {"PYXANODE_DB_NAME", "database.name", EnvKind::text},
    {"PYXANODE_DB_USER", "database.user", EnvKind::text},
    {"PYXANODE_DB_PASSWORD", "database.password", EnvKind::text},
    {"PYXANODE_DB_POOL_MAX", "database.poolMax", EnvKind::integer},
    {"PYXANODE_MIGRATION_DB_HOST", "migrationDatabase.host", EnvKind::text},
    {"PYXANODE_MIGRATION_DB_PORT", "migrationDatabase.port", EnvKind::integer},
    {"PYXANODE_MIGRATION_DB_NAME", "migrationDatabase.name", EnvKind::text},
    {"PYXANODE_MIGRATION_DB_USER", "migrationDatabase.user", EnvKind::text},
    {"PYXANODE_MIGRATION_DB_PASSWORD", "migrationDatabase.password", EnvKind::text},
    {"PYXANODE_MIGRATION_DB_ROLE", "migrationDatabase.role", EnvKind::text},
};

}  // namespace

// Joins with std::filesystem's `/`. With baseDir "/opt/pyxa", "logs/n.log" becomes
// "/opt/pyxa/logs/n.log", while "/var/n.log" is returned as given.
fs::path NodeSettings::resolvePath(const fs::path& path) const {
  if (path.is_absolute()) return path;
  return baseDir / path;
}

// A function-local static, so the object is built once on the first call, with initialisation that
// C++ makes thread-safe. Callers get a const reference and must copy before changing it, as `load`
// does.
const json::object& DEFAULTS() {
  static const json::object defaults = makeDefaults();
  return defaults;
}

// The span views the constexpr array, which has static storage, so it stays valid for the whole
// run.
std::span<const EnvBinding> ENV_BINDINGS() { return kEnvBindings; }

// A non-empty argument is made absolute against the current working directory. An empty one never
// consults the working directory.
fs::path CONFIG_PATH(std::string_view argument) {
  if (!argument.empty()) return fs::absolute(platform::pathFromUtf8(argument));
  return platform::programDir() / CONFIG_FILE_NAME;
}

fs::path packageJsonPath() { return platform::programDir().parent_path() / "package.json"; }

// Reads the whole file in binary mode and parses it. Every failure becomes a ConfigError whose
// message starts with the same prefix naming the file.
std::string readNodeVersion(const fs::path& packageJson) {
  const std::string prefix = "Не удалось прочитать версию узла из " + platform::pathToUtf8(packageJson) + ": ";
  std::ifstream in(packageJson, std::ios::binary);
  if (!in) throw ConfigError(prefix + "файл не найден");
  std::ostringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  json::value parsed = json_text::parse(text.str(), ec);
  if (ec) throw ConfigError(prefix + ec.message());
  if (!parsed.is_object()) throw ConfigError(prefix + "нет объекта JSON");
  const json::object& pkg = parsed.as_object();
  // Turns a field into text: absent or null gives "", a string gives its contents, and any other
  // value gives its JSON text, so a number 3 becomes "3".
  auto asText = [](const json::value* v) -> std::string {
    if (!v || v->is_null()) return {};
    if (v->is_string()) return std::string(v->get_string());
    return json_text::serialize(*v);
  };
  std::string version = asText(pkg.if_contains("pyxaVersion"));
  // An empty `pyxaVersion` string counts as absent, so {"pyxaVersion": "", "version": "1.2"}
  // yields "1.2".
  if (version.empty()) version = asText(pkg.if_contains("version"));
  if (version.empty()) throw ConfigError(prefix + "нет поля version");
  return version;
}

NodeSettings load(const LoadOptions& options) {
  NodeSettings result;
  result.configPath = options.configPath;
  // Relative paths inside the settings resolve from the settings file's own folder, not from the
  // working directory.
  result.baseDir = options.configPath.parent_path();

  // A copy, so adding nodeVersion never changes the shared defaults object.
  json::object defaults = DEFAULTS();
  defaults["nodeVersion"] = readNodeVersion(options.packageJson);

  json::object file;
  try {
    file = settings::readFileConfig(options.configPath);
  } catch (const settings::FileError& e) {
    throw ConfigError("Файл настроек " + platform::pathToUtf8(options.configPath.filename()) + " повреждён: " + e.what());
  }
  json::value merged = settings::deepMerge(defaults, file);
  // The merged value is used as an object. The defaults side is always an object here.
  result.values = std::move(merged.as_object());
  // The runtime state is the entry's, handed to each part; never taken from the file.
  result.values.erase("runtimeState");
  // Runs after the merge and the erase, so environment values override both the defaults and the
  // file.
  settings::applyEnvironment(result.values, ENV_BINDINGS(), options.getenv);
  return result;
}

}  // namespace pyxa::node
