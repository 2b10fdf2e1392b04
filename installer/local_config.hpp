// The installation settings of the main application's local installation
// (pyxa.config.json), which tell the installer the factory and the way to
// its PostgreSQL database, and the guard that allows only the test
// installation.
#pragma once

#include "installer/error.hpp"
#include "platform/file_security.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pyxa::installer {

struct LocalPyxaConfig {
  struct FactoryRecord {
    std::string Code;
    std::string Name;
  } Factory;
  struct DatabaseRecord {
    std::string Host;
    std::int64_t Port = 0;
    std::string Name;
    std::string User;
    std::string Password;
  } Database;
};

// The files tried, in order: the production folder's file, the one under
// ProgramData (relative to the current folder when ProgramData is empty or
// unset), and the one beside the installer (left out when its path is not
// known).
std::vector<std::string> localConfigCandidates(const std::optional<std::string>& programData,
                                               const std::optional<std::string>& executable);

// Parses one file's text into `config`: each key present (matched without
// regard to letter case) overwrites its field, null leaves it. Returns false
// when the text is not JSON (config untouched) or when a value has the wrong
// type (that value skipped, every other one still stored).
bool parseLocalConfig(const std::string& text, LocalPyxaConfig& config);

struct LoadedConfig {
  LocalPyxaConfig config;
  std::string path;  // the file that was taken
};

// How candidates are judged before they are read: who owns them and the
// folders above them (installer/trust.hpp), and where a skipped one is
// reported.
struct CandidateCheck {
  const platform::FileSecurity* security = &platform::systemFileSecurity();
  std::string ownAccount = platform::currentUserSid();
  // One line per candidate passed over for its owner or writers:
  // "Пропущен <path>: <reason>".
  std::function<void(const std::string&)> onSkipped;
};

// Reads the candidates in order into one record and takes the first that
// parses cleanly and then holds a database name and a user (host and port
// defaulted to "localhost" and 5432). A candidate that is there but that the
// trust check refuses is passed over unread, reported, and the next follows.
Error loadLocalPyxaConfig(const std::vector<std::string>& candidates, LoadedConfig& loaded,
                          const CandidateCheck& check = {});

// Lets only the test installation through: factory "TEST" and database
// "pyxa_test", blanks around them and letter case ignored.
Error testInstallationGuard(const LocalPyxaConfig& config);

}  // namespace pyxa::installer
