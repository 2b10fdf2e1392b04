/*
 * Builds the node's and the shift service's settings documents as JSON objects, merges in what an
 * earlier file at the same path holds beyond them, and writes the result in one sorted, indented
 * text form through the protected file write. A caller is expected to build a document first, pass
 * it through withKeptMembers and then hand it to writeJSON, which formats it with jsonFileText.
 * The database and TLS groups come from shared helpers, so both documents describe the same
 * database and certificate.
 */
#include "installer/provision/settings_files.hpp"

#include <boost/json/parse.hpp>
#include <filesystem>

#include "installer/paths.hpp"
#include "platform/platform.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <filesystem>
#include <vector>


namespace pyxa::installer {
namespace json = boost::json;

namespace {

// The connection group shared by both documents: the node's "database" gets poolMax 10, the shift
// service's gets 5, and the node's migration group starts from it with poolMax 0 and then drops
// it. The account is always the application role's here.
json::object databaseGroup(const SettingsInputs& in, int poolMax) {
  return {{"host", in.settings.Database.Host},
          {"port", in.settings.Database.Port},
          {"name", in.settings.Database.Name},
          {"user", in.roles.AppUser},
          {"password", in.roles.AppPassword},
          {"poolMax", poolMax}};
}

// Only the PFX form of the certificate is filled; the key, certificate and CA paths are written
// empty.
json::object tlsGroup(const SettingsInputs& in) {
  return {{"keyPath", ""}, {"certPath", ""}, {"caPath", ""}, {"pfxPath", in.pfxPath},
          {"pfxPassphrase", in.pfxPassphrase}};
}

// Recursive writer; `depth` is the level of `value` itself. At depth 0 the members go two blanks
// in and the closing brace at column 0; a nested object's members go four blanks in and its brace
// two.
void appendValue(std::string& out, const json::value& value, int depth) {
  const std::string indent(2 * (depth + 1), ' '), closing(2 * depth, ' ');
  if (value.is_object()) {
    const json::object& object = value.as_object();
    // An empty object or array stays on one line, with no blank line inside.
    if (object.empty()) {
      out += "{}";
      return;
    }
    // The pointers are sorted, not the object: json::object keeps insertion order, and the
    // document itself is left unchanged.
    std::vector<const json::key_value_pair*> members;
    for (const auto& member : object) members.push_back(&member);
    // Byte order: std::string_view compares as unsigned char.
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    out += "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
      // The key goes through the serializer so that quotes and control characters in it are
      // escaped.
      out += indent + json::serialize(json::string(members[i]->key())) + ": ";
      appendValue(out, members[i]->value(), depth + 1);
      // Two members give ",\n" after the first and "\n" after the last.
      out += i + 1 < members.size() ? ",\n" : "\n";
    }
    out += closing + "}";
  } else if (value.is_array()) {
    const json::array& array = value.as_array();
    if (array.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < array.size(); ++i) {
      out += indent;
      appendValue(out, array[i], depth + 1);
      out += i + 1 < array.size() ? ",\n" : "\n";
    }
    out += closing + "]";
  } else {
    out += json::serialize(value);
  }
}

}  // namespace

json::object nodeSettingsDocument(const SettingsInputs& in, const BuildSettings& build) {
  json::object localTls = tlsGroup(in);
  // The same 30 days that keptCertificate assumes when the member is missing.
  localTls["warnBeforeDays"] = 30;
  // The migration group is the database group with the migration role's account and the owner role
  // in place of the application role.
  json::object migration = databaseGroup(in, 0);
  migration.erase("poolMax");
  migration["user"] = in.roles.MigrationUser;
  migration["password"] = in.roles.MigrationPassword;
  migration["role"] = in.roles.OwnerRole;
  // shiftAddress must name the port that shiftSettingsDocument gives the shift service (3200);
  // localHttpPort 3100 is the node's own listener.
  return {{"controlHost", build.centralAddress},
          {"controlPort", 80},
          {"tls", false},
          {"tlsRejectUnauthorized", false},
          {"nodeSecret", build.nodeSecret},
          {"dataHost", build.centralAddress},
          {"dataPort", 80},
          {"localHttpPort", 3100},
          {"localListenHost", "127.0.0.1"},
          {"localAllowInsecureHttp", false},
          {"localTls", std::move(localTls)},
          {"proxy", json::object{{"host", ""},
                                 {"port", 0},
                                 {"tls", false},
                                 {"rejectUnauthorized", true},
                                 {"username", ""},
                                 {"password", ""}}},
          {"shiftAddress", "https://127.0.0.1:3200"},
          {"shiftSwitchThresholdMs", 60000},
          {"database", databaseGroup(in, 10)},
          {"migrationDatabase", std::move(migration)},
          {"logFile", joinPath({in.logsFolder, "pyxa-node.log"}, kNativePaths)}};
}

json::object shiftSettingsDocument(const SettingsInputs& in) {
  return {{"database", databaseGroup(in, 5)},
          {"host", "127.0.0.1"},
          {"port", 3200},
          {"allowInsecureHttp", false},
          {"tls", tlsGroup(in)},
          {"maxFailedAttempts", 5},
          {"lockBaseSeconds", 5}};
}

namespace {

// Adds each key of `existing` that `document` lacks; where both hold objects it descends, and
// otherwise the document's value stays. Example: existing
// {"proxy":{"host":"x","extra":1},"custom":2} with a document proxy host "" gives host "", extra 1
// and custom 2.
void keepMembers(json::object& document, const json::object& existing) {
  for (const auto& member : existing) {
    auto* mine = document.if_contains(member.key());
    if (!mine) {
      document[member.key()] = member.value();
    } else if (mine->is_object() && member.value().is_object()) {
      keepMembers(mine->as_object(), member.value().as_object());
    }
  }
}

}  // namespace

json::object withKeptMembers(json::object document, const std::string& path) {
  std::error_code ec;
  const auto file = platform::pathFromUtf8(path);
  const auto size = std::filesystem::file_size(file, ec);
  std::string text;
  // The size is checked before reading, so at most 1,048,576 bytes are loaded; a missing file
  // fails file_size and returns the document unchanged.
  if (ec || size > (1u << 20) || platform::readFile(file, text)) return document;
  boost::system::error_code parseError;
  // A parse failure is reported through parseError instead of an exception.
  const json::value existing = json::parse(text, parseError);
  if (!parseError && existing.is_object()) keepMembers(document, existing.as_object());
  return document;
}

std::string jsonFileText(const json::value& value) {
  std::string out;
  appendValue(out, value, 0);
  // Only the last line ends in CR LF; the lines inside end in LF alone.
  out += "\r\n";
  return out;
}

Error writeJSON(const std::string& path, const json::value& value, platform::FileSecurity& security) {
  if (auto ec = security.writeFile(platform::pathFromUtf8(path), jsonFileText(value), platform::Protection::secretFile))
    return fileError("write", path, ec);
  return std::nullopt;
}

}  // namespace pyxa::installer
