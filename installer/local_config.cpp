/*
 * Finds and reads the local pyxa.config.json. It builds the candidate list, passes each candidate
 * through the trust check, and parses the JSON through small tables that pair keys with reader
 * functions. Database defaults are filled in afterwards. All candidates share one record, so
 * values from an earlier file carry into the later ones. A separate guard accepts only the test
 * factory and database.
 */
#include "installer/local_config.hpp"

#include "installer/paths.hpp"
#include "installer/trust.hpp"
#include "platform/platform.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <limits>

namespace pyxa::installer {

namespace json = boost::json;

namespace {

// Stores `value` into a text field; null leaves it, other kinds are wrong.
bool readText(const json::value& value, std::string& field) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  field = std::string(value.get_string());
  return true;
}

// A JSON number without fraction that fits a signed 64-bit integer.
bool readInteger(const json::value& value, std::int64_t& field) {
  if (value.is_null()) return true;
  if (value.is_int64()) {
    field = value.get_int64();
    return true;
  }
  // An unsigned number is accepted only if it also fits int64. Larger values, and numbers with a
  // fraction such as 5432.0, fail.
  if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    field = static_cast<std::int64_t>(value.get_uint64());
    return true;
  }
  return false;
}

template <typename Record, typename Fields>
bool readRecord(const json::value& value, Record& record, const Fields& fields) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  // A field of the wrong type marks the record unclean, but the loop goes on, so every other field
  // is still stored.
  bool clean = true;
  for (const auto& [key, item] : value.get_object()) {
    for (const auto& field : fields) {
      // Every key is compared with each table entry. Keys that differ only in case, such as "Port"
      // and "port", both apply, and the one that comes later in the object wins. Keys that match
      // no entry are ignored.
      if (equalFoldAscii(key, field.key)) {
        if (!field.read(item, record)) clean = false;
      }
    }
  }
  return clean;
}

// The tables' captureless lambdas convert to the plain function pointer, so each table is a
// constant array of key/reader pairs.
template <typename Record>
struct Field {
  const char* key;
  bool (*read)(const json::value&, Record&);
};

using Factory = LocalPyxaConfig::FactoryRecord;
using Database = LocalPyxaConfig::DatabaseRecord;

const Field<Factory> kFactoryFields[] = {
    {"code", [](const json::value& v, Factory& r) { return readText(v, r.Code); }},
    {"name", [](const json::value& v, Factory& r) { return readText(v, r.Name); }},
};

const Field<Database> kDatabaseFields[] = {
    {"host", [](const json::value& v, Database& r) { return readText(v, r.Host); }},
    {"port", [](const json::value& v, Database& r) { return readInteger(v, r.Port); }},
    {"name", [](const json::value& v, Database& r) { return readText(v, r.Name); }},
    {"user", [](const json::value& v, Database& r) { return readText(v, r.User); }},
    {"password", [](const json::value& v, Database& r) { return readText(v, r.Password); }},
};

// Nested objects reuse readRecord with their own tables; a wrong type inside them makes the
// top-level read return false.
const Field<LocalPyxaConfig> kTopFields[] = {
    {"factory", [](const json::value& v, LocalPyxaConfig& r) { return readRecord(v, r.Factory, kFactoryFields); }},
    {"database",
     [](const json::value& v, LocalPyxaConfig& r) { return readRecord(v, r.Database, kDatabaseFields); }},
};

}  // namespace

std::vector<std::string> localConfigCandidates(const std::optional<std::string>& programData,
                                               const std::optional<std::string>& executable) {
#ifdef _WIN32
  std::vector<std::string> candidates{"C:\\Pyxa_prod\\pyxa.config.json"};
#else
  std::vector<std::string> candidates{"/Pyxa_prod/pyxa.config.json"};
#endif
  // When ProgramData is unset, joinPath skips the empty part, so this candidate becomes the
  // relative "Pyxa\pyxa.config.json".
  candidates.push_back(joinPath({programData.value_or(""), "Pyxa", "pyxa.config.json"}, kNativePaths));
  if (executable && !executable->empty()) {
    const std::string folder = platform::pathToUtf8(platform::pathFromUtf8(*executable).parent_path());
    candidates.push_back(joinPath({folder, "pyxa.config.json"}, kNativePaths));
  }
  return candidates;
}

bool parseLocalConfig(const std::string& text, LocalPyxaConfig& config) {
  std::error_code ec;
  const json::value root = json::parse(text, ec);
  if (ec) return false;
  return readRecord(root, config, kTopFields);
}

Error loadLocalPyxaConfig(const std::vector<std::string>& candidates, LoadedConfig& loaded,
                          const CandidateCheck& check) {
  // One record for all candidates: what an earlier file stored stays for
  // the later ones.
  loaded = LoadedConfig();
  LocalPyxaConfig& config = loaded.config;
  for (const std::string& candidate : candidates) {
    // Judged before it is read: a file nobody else can change now cannot be
    // changed between the check and the read either.
    if (auto reason = distrustChain(candidate, *check.security, check.ownAccount)) {
      if (check.onSkipped) check.onSkipped("Пропущен " + candidate + ": " + *reason);
      continue;
    }
    std::string text;
    // Any read error moves on to the next candidate.
    if (platform::readFile(platform::pathFromUtf8(candidate), text)) continue;
    // Text that is not JSON leaves the record as it was. A wrong-typed value still leaves the
    // other fields stored, but the file is not taken.
    if (!parseLocalConfig(text, config)) continue;
    // The defaults are written into the shared record, so a later candidate that omits host or
    // port keeps "localhost" or 5432.
    if (config.Database.Host.empty()) config.Database.Host = "localhost";
    if (config.Database.Port == 0) config.Database.Port = 5432;
    // A file with only a "factory" object gets the defaults but lacks a name and a user, so the
    // next candidate is read.
    if (!config.Database.Name.empty() && !config.Database.User.empty()) {
      std::error_code ec;
      // If current_path fails, cwd is empty and a relative candidate stays relative, though
      // cleaned.
      const std::string cwd = platform::pathToUtf8(std::filesystem::current_path(ec));
      loaded.path = absolutePath(candidate, cwd, kNativePaths);
      return std::nullopt;
    }
  }
  return "не найден локальный pyxa.config.json тестовой установки";
}

Error testInstallationGuard(const LocalPyxaConfig& config) {
  if (equalFoldAscii(trimSpace(config.Factory.Code), "TEST") &&
      equalFoldAscii(trimSpace(config.Database.Name), "pyxa_test")) {
    return std::nullopt;
  }
  return "ожидалась база pyxa_test / завод TEST; найдено " + config.Database.Name + " / " + config.Factory.Code;
}

}  // namespace pyxa::installer
