// The node agent's log: every message goes to the console (log -> standard
// output, error -> standard error) and, as one timestamped line, to the log
// file, which rotates by size with one older generation (".1") kept
// (platform::RotatingLog).
#pragma once

#include "common/escaped.hpp"
#include "platform/rotating_log.hpp"

#include <boost/json/fwd.hpp>

#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace pyxa::node {

struct NodeSettings;

inline constexpr std::uint64_t LOG_DEFAULT_MAX_BYTES = platform::LOG_DEFAULT_MAX_BYTES;
inline constexpr std::uint64_t LOG_MIN_MAX_BYTES = 1024 * 1024;

namespace detail {
std::string jsonText(const boost::json::value& v);
std::string logNumberText(double v);
inline std::string logText(std::string_view v) { return std::string(v); }
inline std::string logText(const char* v) { return v ? std::string(v) : std::string("null"); }
inline std::string logText(const std::string& v) { return v; }
inline std::string logText(bool v) { return v ? "true" : "false"; }
inline std::string logText(const std::exception& e) { return e.what(); }  // its message only
inline std::string logText(const std::error_code& ec) { return ec.message(); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string logText(T v) {
  return std::to_string(v);
}
template <std::floating_point T>
std::string logText(T v) {
  return logNumberText(static_cast<double>(v));
}
template <class T>
  requires std::same_as<std::remove_cvref_t<T>, boost::json::value>
std::string logText(const T& v) {
  return jsonText(v);
}
}  // namespace detail

// Each value as text, joined by single spaces.
template <class... Args>
std::string joinLogValues(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += first ? "" : " ", first = false, out += detail::logText(args)), ...);
  return out;
}

class Logger {
 public:
  enum class Level { info, error };

  // Console lines go to `out`/`err` when given, else to the standard output
  // and error through the platform layer (WriteConsoleW on a Windows console).
  Logger(std::filesystem::path filePath, std::uint64_t maxBytes, std::ostream* out = nullptr,
         std::ostream* err = nullptr);

  const std::filesystem::path& filePath() const { return file_.file(); }
  std::uint64_t maxBytes() const { return file_.maxBytes(); }

  template <class... Args>
  void log(const Args&... args) {
    write(Level::info, joinLogValues(masked(detail::logText(args))...));
  }
  template <class... Args>
  void error(const Args&... args) {
    write(Level::error, joinLogValues(masked(detail::logText(args))...));
  }

  // Text that must never reach the console or the file (the node secret,
  // passwords). A value passed to log or error that is a secret is written
  // as "***" whatever its length; inside a message, only secrets of at least
  // MIN_MASKED_CHARS characters are replaced by "***", so that a short
  // password ("data") never masks a word of the agent's own texts.
  void addSecret(std::string_view secret);
  static constexpr std::size_t MIN_MASKED_CHARS = 8;

  // Writes one message: console first, then rotation and the file line.
  void write(Level level, std::string message);

 private:
  std::string redact(std::string text) const;
  std::string masked(std::string value) const;
  // One line on the error stream about the log file.
  void reportFileFault(const std::string& text);
  void writeConsole(Level level, const std::string& text);

  platform::RotatingLog file_;
  std::ostream* out_;
  std::ostream* err_;
  std::vector<std::string> secrets_;
};

// The completion handler of a coroutine started on its own: what escapes it
// becomes one error line of `log`, after `prefix`.
inline auto logEscaped(std::shared_ptr<Logger> log, std::string prefix) {
  return reportEscaped([log = std::move(log), prefix = std::move(prefix)](const std::string& what) {
    log->error(prefix, what);
  });
}

// The log file's path: "pyxa-node.log" when `value` is absent, null or empty
// text; an absolute path unchanged; a relative one joined to `baseDir`.
std::filesystem::path resolveLogPath(const boost::json::value* value, const std::filesystem::path& baseDir);
// `logMaxBytes` as a size: 10 MiB when not a number or 0, never below 1 MiB.
std::uint64_t logMaxBytesFrom(const boost::json::value* value);
// "<ISO time> [LEVEL] <message>\n", every run of CR/LF in the message made one space.
std::string formatLogLine(std::string_view isoTime, Logger::Level level, std::string_view message);

// Creates the log from the settings: its folder is made at once (a failure
// throws and ends the start); the node secret and every password in the
// settings are registered as secrets.
std::shared_ptr<Logger> createLogger(const NodeSettings& settings, std::ostream* out = nullptr,
                                     std::ostream* err = nullptr);

}  // namespace pyxa::node
