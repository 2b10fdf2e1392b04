#include "pyxa-shift/config.hpp"

#include "platform/platform.hpp"

#include <boost/json/serialize.hpp>

#include <cmath>
#include <limits>
#include <system_error>

namespace json = boost::json;

namespace pyxa::shift {

namespace {

using settings::EnvKind;

constexpr settings::EnvBinding kBindings[] = {
    {"PYXASHIFT_DB_HOST", "database.host", EnvKind::text},
    {"PYXASHIFT_DB_PORT", "database.port", EnvKind::integer},
    {"PYXASHIFT_DB_NAME", "database.name", EnvKind::text},
    {"PYXASHIFT_DB_USER", "database.user", EnvKind::text},
    {"PYXASHIFT_DB_PASSWORD", "database.password", EnvKind::text},
    {"PYXASHIFT_HOST", "host", EnvKind::text},
    {"PYXASHIFT_PORT", "port", EnvKind::integer},
    {"PYXASHIFT_ALLOW_INSECURE_HTTP", "allowInsecureHttp", EnvKind::flag},
    {"PYXASHIFT_TLS_KEY", "tls.keyPath", EnvKind::text},
    {"PYXASHIFT_TLS_CERT", "tls.certPath", EnvKind::text},
    {"PYXASHIFT_TLS_CA", "tls.caPath", EnvKind::text},
    {"PYXASHIFT_TLS_PFX", "tls.pfxPath", EnvKind::text},
    {"PYXASHIFT_TLS_PFX_PASSPHRASE", "tls.pfxPassphrase", EnvKind::text},
};

// The text libpq gets for a port setting: a whole number, or a text as it
// stands; anything else gives "NaN", which libpq refuses at every connect.
std::string portText(const json::value* v) {
  if (!v) return "5432";
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_double()) {
    double d = v->get_double();
    if (std::isfinite(d) && d == std::trunc(d)) return std::to_string(static_cast<long long>(d));
    return "NaN";
  }
  if (v->is_string()) return std::string(v->get_string());
  return "NaN";
}

std::string text(const json::object& group, const char* key, const char* fallback) {
  const json::value* v = group.if_contains(key);
  if (!v || v->is_null()) return fallback;
  if (v->is_string()) return std::string(v->get_string());
  return json::serialize(*v);
}

}  // namespace

json::object defaults() {
  return json::object{
      {"database",
       json::object{{"host", "localhost"}, {"port", 5432}, {"name", ""}, {"user", ""}, {"password", ""}, {"poolMax", 5}}},
      {"host", "127.0.0.1"},
      {"port", 3200},
      {"allowInsecureHttp", false},
      {"tls", json::object{{"keyPath", ""}, {"certPath", ""}, {"caPath", ""}, {"pfxPath", ""}, {"pfxPassphrase", ""}}},
      {"maxFailedAttempts", 5},
      {"lockBaseSeconds", 5},
  };
}

std::span<const settings::EnvBinding> environmentBindings() { return kBindings; }

std::filesystem::path defaultConfigPath() { return platform::programFolder() / "pyxa-shift.config.json"; }

json::object load(const std::filesystem::path& file, const settings::EnvReader& getenv) {
  json::value merged = settings::deepMerge(json::value(defaults()), json::value(settings::readFileConfig(file)));
  json::object record = std::move(merged.as_object());
  settings::applyEnvironment(record, kBindings, getenv);
  return record;
}

pg::PoolOptions poolOptions(const json::object& database) {
  pg::PoolOptions o;
  o.connect.host = text(database, "host", "localhost");
  o.connect.port = portText(database.if_contains("port"));
  o.connect.database = text(database, "name", "");
  o.connect.user = text(database, "user", "");
  o.connect.password = text(database, "password", "");
  o.connect.timeout = std::chrono::milliseconds(10'000);
  o.connect.parameters = {{"options", "-c DateStyle=ISO,MDY -c IntervalStyle=postgres"},
                          {"application_name", "pyxa-shift"}};
  long long max = settings::getInteger(database, "poolMax", 0);
  o.max = max > 0 ? static_cast<std::size_t>(std::min<long long>(max, 1000)) : 10;
  o.idleTimeout = std::chrono::milliseconds(30'000);
  return o;
}

std::filesystem::path resolvePath(const std::filesystem::path& configFile, const std::string& value) {
  std::filesystem::path p = platform::pathFromUtf8(value);
  if (p.is_absolute()) return p;
  return configFile.parent_path() / p;
}

}  // namespace pyxa::shift
