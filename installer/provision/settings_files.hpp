// The two services' settings files, built in full from this build's settings,
// the local installation settings, the role result, the certificate and the
// logs folder, and written in one fixed JSON form.
#pragma once

#include "installer/error.hpp"
#include "installer/local_config.hpp"
#include "installer/provision/db_roles.hpp"
#include "platform/file_security.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace pyxa::installer {

// The two values that come from the build's configuration.
struct BuildSettings {
  std::string centralAddress;  // Pyxa Control and Pyxa Server, port 80, no TLS
  std::string nodeSecret;      // 43 characters of URL-safe base64
};

// What the documents are built from besides the build settings.
struct SettingsInputs {
  const LocalPyxaConfig& settings;  // host and port already defaulted
  const DbRoleResult& roles;
  std::string pfxPath;
  std::string pfxPassphrase;
  std::string logsFolder;
};

boost::json::object nodeSettingsDocument(const SettingsInputs& in, const BuildSettings& build);
boost::json::object shiftSettingsDocument(const SettingsInputs& in);

// `document` with the members of the settings file already at `path` that
// the installer does not write (an administrator's additions), also inside
// groups that both have; every member the installer writes keeps the new
// value. A missing, oversized (over 1 MiB) or unreadable file, or one that
// is not a JSON object, adds nothing.
boost::json::object withKeptMembers(boost::json::object document, const std::string& path);

// The file form: two blanks of indent per level, one member per line, keys
// in ascending byte order, ": " between key and value, LF between lines and
// CR LF after the last one.
std::string jsonFileText(const boost::json::value& value);

// Writes `value` in the file form to `path`: into a new file beside it that
// only SYSTEM and the Administrators may open from its first byte (mode 0600
// where files have modes), renamed over `path` once complete, so that no
// one else ever holds a handle to the secrets it carries. The error carries
// the system's text.
Error writeJSON(const std::string& path, const boost::json::value& value,
                platform::FileSecurity& security = platform::systemFileSecurity());

}  // namespace pyxa::installer
