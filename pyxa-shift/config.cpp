/*
 * Builds the server's settings record and turns it into typed options. load layers the defaults,
 * then the config file through deepMerge, then the PYXASHIFT_* environment variables listed in
 * kBindings. ShiftSettings::fromRecord reads that record, using poolOptions for the database
 * connection and listenPort and shown for the listen port. Values of unexpected JSON types are
 * mostly converted rather than rejected; the listen port instead becomes empty when it cannot be
 * read as 0 to 65535.
 */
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

// Each entry maps a variable to a dotted path in the record, with the kind used to convert its
// text; poolMax, maxFailedAttempts and lockBaseSeconds have no variable.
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
  // An absent port uses the PostgreSQL default 5432.
  if (!v) return "5432";
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_double()) {
    double d = v->get_double();
    // Example: 5433.0 gives "5433" and 5433.5 gives "NaN".
    if (std::isfinite(d) && d == std::trunc(d)) return std::to_string(static_cast<long long>(d));
    return "NaN";
  }
  // A text is passed on unchecked, even one that is not a number.
  if (v->is_string()) return std::string(v->get_string());
  return "NaN";
}

std::string text(const json::object& group, const char* key, const char* fallback) {
  const json::value* v = group.if_contains(key);
  // Null or absent takes the fallback; numbers and other values are written as JSON, so a numeric
  // password 1234 becomes "1234".
  if (!v || v->is_null()) return fallback;
  if (v->is_string()) return std::string(v->get_string());
  return json::serialize(*v);
}

}  // namespace

json::object defaults() {
  // The lowest layer, overridden by the file and then the environment; 3200 is the listen port and
  // the nested 5432 the database port.
  return json::object{
      {"database",
       json::object{{"host", "localhost"}, {"port", 5432}, {"name", ""}, {"user", ""}, {"password", ""}, {"poolMax", 5}}},
      {"host", DEFAULT_HOST},
      {"port", 3200},
      {"allowInsecureHttp", false},
      {"tls", json::object{{"keyPath", ""}, {"certPath", ""}, {"caPath", ""}, {"pfxPath", ""}, {"pfxPassphrase", ""}}},
      {"maxFailedAttempts", DEFAULT_MAX_FAILED_ATTEMPTS},
      {"lockBaseSeconds", DEFAULT_LOCK_BASE_SECONDS},
  };
}

std::span<const settings::EnvBinding> environmentBindings() { return kBindings; }

std::filesystem::path defaultConfigPath() { return platform::programDir() / "pyxa-shift.config.json"; }

json::object load(const std::filesystem::path& file, const settings::EnvReader& getenv) {
  // Defaults go first and the file second, so file values win; as_object throws if the merge does
  // not give an object.
  json::value merged = settings::deepMerge(json::value(defaults()), json::value(settings::readFileConfig(file)));
  json::object record = std::move(merged.as_object());
  // Environment values are applied last and override both the defaults and the file.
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
  // Every connection starts with fixed DateStyle and IntervalStyle, so date and interval columns
  // come back in one text form whatever the server defaults are.
  o.connect.parameters = {{"options", "-c DateStyle=ISO,MDY -c IntervalStyle=postgres"},
                          {"application_name", "pyxa-shift"}};
  long long max = settings::getInteger(database, "poolMax", 0);
  // Example: poolMax 5 gives 5, 5000 gives 1000, and 0 or -3 gives 10.
  o.max = max > 0 ? static_cast<std::size_t>(std::min<long long>(max, 1000)) : 10;
  o.idleTimeout = std::chrono::milliseconds(30'000);
  return o;
}

namespace {

// The listen port: a whole number 0..65535, or a text of at most six digits.
std::optional<unsigned short> listenPort(const json::value* v) {
  std::optional<long long> port;
  if (v && v->is_int64()) port = v->get_int64();
  // The unsigned value is checked against 65535 before the cast, so a huge one cannot wrap into
  // range.
  if (v && v->is_uint64() && v->get_uint64() <= 65535) port = static_cast<long long>(v->get_uint64());
  // Whole doubles under 1e9 in magnitude are cast: 8080.0 gives 8080, while 8080.5 leaves the port
  // empty.
  if (v && v->is_double() && std::isfinite(v->get_double()) && v->get_double() == std::trunc(v->get_double()) &&
      std::fabs(v->get_double()) < 1e9)
    port = static_cast<long long>(v->get_double());
  // Digit-only texts under seven characters are parsed: "08080" gives 8080 and "1234567" gives
  // none, and the length cap keeps stoll from overflowing.
  if (v && v->is_string() && !v->get_string().empty() &&
      v->get_string().find_first_not_of("0123456789") == json::string::npos && v->get_string().size() < 7)
    port = std::stoll(std::string(v->get_string()));
  // Every accepted form is range-checked here, so -1 or 70000 gives no port.
  if (!port || *port < 0 || *port > 65535) return std::nullopt;
  return static_cast<unsigned short>(*port);
}

// A value as a script prints it: a text as it stands, NaN as "NaN", absent as "undefined".
std::string shown(const json::value* v) {
  // Example: a missing port shows as undefined and the text "abc" as abc, whether or not
  // listenPort accepted it.
  if (!v) return "undefined";
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_double() && std::isnan(v->get_double())) return "NaN";
  return json::serialize(*v);
}

}  // namespace

ShiftSettings ShiftSettings::fromRecord(const json::object& record) {
  ShiftSettings s;
  const json::value* database = record.if_contains("database");
  // A missing or non-object database group becomes an empty object, so every connection field
  // takes the fallback in poolOptions.
  s.pool = poolOptions(database && database->is_object() ? database->get_object() : json::object{});
  // An empty host text keeps the value ShiftSettings starts with.
  if (std::string host = settings::getText(record, "host"); !host.empty()) s.host = std::move(host);
  s.port = listenPort(record.if_contains("port"));
  s.portShown = shown(record.if_contains("port"));
  s.allowInsecureHttp = settings::isTrue(record, "allowInsecureHttp");
  s.tls.keyPath = settings::getText(record, "tls.keyPath");
  s.tls.certPath = settings::getText(record, "tls.certPath");
  s.tls.caPath = settings::getText(record, "tls.caPath");
  s.tls.pfxPath = settings::getText(record, "tls.pfxPath");
  s.tls.pfxPassphrase = settings::getText(record, "tls.pfxPassphrase");
  // Both lock settings fall back to the defaults when the record gives no integer.
  s.lock.maxFailedAttempts = settings::getInteger(record, "maxFailedAttempts", DEFAULT_MAX_FAILED_ATTEMPTS);
  s.lock.lockBaseSeconds = settings::getInteger(record, "lockBaseSeconds", DEFAULT_LOCK_BASE_SECONDS);
  return s;
}

// Relative paths resolve against the config file's folder, not the working directory:
// "certs/a.pem" beside conf/app.json gives conf/certs/a.pem.
std::filesystem::path resolvePath(const std::filesystem::path& configFile, const std::string& value) {
  std::filesystem::path p = platform::pathFromUtf8(value);
  if (p.is_absolute()) return p;
  return configFile.parent_path() / p;
}

}  // namespace pyxa::shift
