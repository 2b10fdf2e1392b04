/*
 * Checks a `migration` frame's package and, when it passes, runs its SQL on a connection of its
 * own after switching to the configured role, building a `migration_result` frame either way.
 * `readPackage` is shared: `checkMigration` keeps only its failure frame, while `runMigration`
 * goes on with the `Package`. The checks run in a fixed order: migration host configured, field
 * types, the shape of name, sql, checksum and version, `sourceBytes`, the SHA-256 of the source
 * against the checksum, then the role. Connection options come from `poolOptions` applied to the
 * `migrationDatabase` group.
 */
#include "pyxa-node/db/migration.hpp"

#include "common/ascii.hpp"
#include "common/encoding.hpp"
#include "common/settings.hpp"
#include "pg/connect.hpp"

#include <openssl/evp.h>

#include <cmath>
#include <variant>

namespace pyxa::node {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// A package that passed every check.
struct Package {
  std::string name;
  std::string sql;
  std::string checksum;  // lower case
  // A JSON integer is kept as given; a whole double is turned into an integer where it fits (see
  // readPackage).
  json::value version;   // as a number
  std::string role;
  pg::ConnectOptions options;
};

// Echoes `request_id` and `name` exactly as received, even when `name` had the wrong type.
json::object failure(const json::object& frame, const pg::Error& error) {
  json::object result;
  result["type"] = "migration_result";
  if (const auto* id = frame.if_contains("request_id")) result["request_id"] = *id;
  if (const auto* name = frame.if_contains("name")) result["name"] = *name;
  result["error"] = toJson(error);
  return result;
}

// 3.0 passes, 3.5 fails, and NaN or infinity fail.
bool isWhole(double d) { return std::isfinite(d) && d == std::floor(d); }

// OR-ing 0x20 folds 'A'..'Z' onto 'a'..'z' (0x41 becomes 0x61), so one range test covers both
// cases.
bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// Three digits, "_", one or more of [A-Za-z0-9_-], ".sql".
bool validName(std::string_view name) {
  // 9 is the shortest valid name: three digits, "_", one character and ".sql", as in "001_a.sql".
  if (name.size() < 9 || !name.ends_with(".sql") || name[3] != '_') return false;
  for (int i = 0; i < 3; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  // The part between "_" and ".sql": for "001_init.sql" (12 bytes), substr(4, 4) gives "init".
  for (char c : name.substr(4, name.size() - 8)) {
    if (!isAsciiAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// A letter or "_", then up to 62 letters, digits or "_".
bool validRole(std::string_view role) {
  if (role.empty() || role.size() > 63) return false;
  if (!((role[0] | 0x20) >= 'a' && (role[0] | 0x20) <= 'z') && role[0] != '_') return false;
  for (char c : role) {
    if (!isAsciiAlnum(c) && c != '_') return false;
  }
  return true;
}

// Digests the bytes and hex-encodes the `size` bytes that EVP_Digest reports.
std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return encoding::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Wraps the name in double quotes and doubles any quote inside it, so a"b becomes "a""b".
std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::variant<Package, json::object> readPackage(const json::object& settings, const json::object& frame) {
  const json::value* md = settings.if_contains("migrationDatabase");
  const json::value* host = md && md->is_object() ? md->get_object().if_contains("host") : nullptr;
  // Without a non-empty string host there is no migration setup, and the failure carries no code.
  if (!host || !host->is_string() || host->get_string().empty()) {
    return failure(frame, pg::Error{"узел не настроен на миграционную роль"});
  }
  const json::object& database = md->get_object();
  const pg::Error badPackage{"некорректный пакет миграции", "BAD_MIGRATION_PACKAGE"};

  // Every field must have its type; a field of another type fails like a
  // value against the rules.
  Package p;
  const json::value* name = frame.if_contains("name");
  const json::value* sql = frame.if_contains("sql");
  const json::value* checksum = frame.if_contains("checksum");
  // A `sql` of the wrong type is not rejected here; it stays empty and fails the `p.sql.empty()`
  // test below.
  if ((name && !name->is_string()) || (checksum && !checksum->is_string())) return failure(frame, badPackage);
  if (name) p.name = name->get_string();
  if (sql && sql->is_string()) p.sql = sql->get_string();
  if (checksum) {
    p.checksum = checksum->get_string();
    // Lowered before the hex test, so upper-case digits are accepted and reported in lower case.
    p.checksum = lowerAscii(p.checksum);
  }
  const bool hexChecksum = p.checksum.size() == 64 && p.checksum.find_first_not_of("0123456789abcdef") == std::string::npos;
  const json::value* version = frame.if_contains("version");
  std::optional<double> versionNumber = settings::numberOf(version);
  if (!validName(p.name) || p.sql.empty() || !hexChecksum || !versionNumber || !isWhole(*versionNumber) ||
      *versionNumber < 0) {
    return failure(frame, badPackage);
  }
  // An integral double below 9.2e18 becomes an int64 (7.0 gives 7). Larger values stay doubles,
  // because a cast near int64's maximum could overflow.
  if (version->is_int64() || version->is_uint64()) {
    p.version = *version;
  } else if (*versionNumber < 9.2e18) {
    p.version = static_cast<std::int64_t>(*versionNumber);
  } else {
    p.version = *versionNumber;
  }

  // `sourceBytes` must be whole, positive and no larger than the SQL. Only that prefix is hashed:
  // with 120 bytes of SQL and `sourceBytes` 100, the first 100 bytes must match the checksum.
  std::optional<double> sourceBytes = settings::numberOf(frame.if_contains("sourceBytes"));
  if (!sourceBytes || !isWhole(*sourceBytes) || *sourceBytes <= 0 ||
      *sourceBytes > static_cast<double>(p.sql.size())) {
    return failure(frame, pg::Error{"некорректная длина исходной миграции", "BAD_MIGRATION_PACKAGE"});
  }
  if (sha256Hex(std::string_view(p.sql).substr(0, static_cast<std::size_t>(*sourceBytes))) != p.checksum) {
    return failure(frame, pg::Error{"контрольная сумма миграции не совпала", "MIGRATION_CHECKSUM_MISMATCH"});
  }

  // A missing or non-string role becomes empty, which `validRole` rejects.
  const json::value* role = database.if_contains("role");
  p.role = role && role->is_string() ? std::string(role->get_string()) : std::string();
  if (!validRole(p.role)) {
    return failure(frame, pg::Error{"некорректная локальная роль владельца схемы", "BAD_MIGRATION_ROLE"});
  }
  p.options = poolOptions(database).connect;
  return p;
}

}  // namespace

// Discards a passing package, so nothing is connected or logged.
std::optional<json::object> checkMigration(const json::object& settings, const json::object& frame) {
  auto read = readPackage(settings, frame);
  if (auto* result = std::get_if<json::object>(&read)) return std::move(*result);
  return std::nullopt;
}

// Takes its arguments by value because the coroutine outlives the caller's frame.
asio::awaitable<json::object> runMigration(json::object settings, json::object frame, DbLog log) {
  auto read = readPackage(settings, frame);
  if (auto* result = std::get_if<json::object>(&read)) co_return std::move(*result);
  Package p = std::move(std::get<Package>(read));
  const auto write = [&](bool isError, const std::string& line) {
    if (log) log(isError, line);
  };

  std::optional<pg::Error> error;
  if (p.sql.find('\0') != std::string::npos) {
    // libpq would cut the text at the NUL and run only its start.
    error = pg::Error{"invalid byte sequence for encoding \"UTF8\": 0x00", "22021"};
  } else {
    // Each step runs only when the one before succeeded, so a failed connect or SET ROLE keeps the
    // migration text from running.
    pg::Connected opened = co_await pg::connect(p.options);
    error = std::move(opened.error);
    const pg::Params none;
    // The role is quoted as an identifier and has already passed `validRole`.
    const std::string setRole = "SET ROLE " + quoteIdentifier(p.role);
    if (!error) error = (co_await opened.connection.run(setRole, none, false)).error;
    if (!error) error = (co_await opened.connection.run(p.sql, none, false)).error;
    // Closed whether or not the statements succeeded, before any result is given.
    opened.connection.close();
  }
  if (error) {
    write(true, "Pyxa Node: миграция \"" + p.name + "\" не выполнена — " + error->message);
    co_return failure(frame, *error);
  }
  write(false, "Pyxa Node: миграция \"" + p.name + "\" применена");
  // On success, `checksum` is the lower-cased form and `version` the normalised number.
  json::object result;
  result["type"] = "migration_result";
  if (const auto* id = frame.if_contains("request_id")) result["request_id"] = *id;
  result["name"] = p.name;
  result["success"] = true;
  result["checksum"] = p.checksum;
  result["version"] = p.version;
  co_return result;
}

}  // namespace pyxa::node
