#include "pyxa-node/logger.hpp"

#include "common/json_text.hpp"
#include "common/settings.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "pyxa-node/config.hpp"
#include "platform/platform.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>

namespace json = boost::json;
namespace fs = std::filesystem;

namespace pyxa::node {

namespace detail {

std::string jsonText(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_double()) return logNumberText(v.get_double());
  return json_text::serialize(v);
}

std::string logNumberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return json_text::numberText(v);
}

}  // namespace detail

namespace {

const char* levelName(Logger::Level level) { return level == Logger::Level::error ? "ERROR" : "INFO"; }

}  // namespace

Logger::Logger(fs::path filePath, std::uint64_t maxBytes, std::ostream* out, std::ostream* err)
    : file_(std::move(filePath), maxBytes),
      out_(out),
      err_(err) {}

void Logger::addSecret(std::string_view secret) {
  if (secret.empty()) return;
  for (const auto& known : secrets_)
    if (known == secret) return;
  secrets_.emplace_back(secret);
}

std::string Logger::masked(std::string value) const {
  for (const auto& secret : secrets_)
    if (value == secret) return "***";
  return value;
}

std::string Logger::redact(std::string text) const {
  for (const auto& secret : secrets_) {
    // Characters, not bytes: "пароль12" is eight.
    const auto chars = std::count_if(secret.begin(), secret.end(), [](char c) { return (c & 0xC0) != 0x80; });
    if (static_cast<std::size_t>(chars) < MIN_MASKED_CHARS) continue;
    std::size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
      text.replace(pos, secret.size(), "***");
      pos += 3;
    }
  }
  return text;
}

void Logger::write(Level level, std::string message) {
  // Outside texts (a peer's error, a path) may carry bytes that are not
  // UTF-8: the log reads them as utf8::text does, so every line is UTF-8.
  message = utf8::text(redact(std::move(message)));
  // A console that cannot take the line (a closed pipe) loses it there only,
  // as a failed file write loses it in the file; the next line tries again.
  writeConsole(level, message + '\n');
  const std::string line = formatLogLine(timeutil::isoUtcNow(), level, message);
  const platform::RotatingLog::Outcome outcome = file_.append(line);
  // A rotation that fails keeps the lines in the current file; it is said
  // once, not for every line.
  if (!outcome.rotationFailure.empty())
    reportFileFault("Pyxa Node: журнал не переименован, строки пишутся в прежний файл — " + outcome.rotationFailure);
  if (outcome.append)
    reportFileFault("Pyxa Node: не удалось записать локальный журнал — " + platform::pathToUtf8(file_.file()) + ": " +
                    platform::errorText(outcome.append));
}

void Logger::reportFileFault(const std::string& text) { writeConsole(Level::error, utf8::text(redact(text)) + '\n'); }

void Logger::writeConsole(Level level, const std::string& text) {
  std::ostream* stream = level == Level::error ? err_ : out_;
  if (!stream) {
    // A Windows console gets the text through WriteConsoleW, anything else UTF-8 bytes.
    level == Level::error ? platform::writeStderr(text) : platform::writeStdout(text);
    return;
  }
  try {
    *stream << text;
    stream->flush();
    stream->clear();
  } catch (...) {
  }
}

fs::path resolveLogPath(const json::value* value, const fs::path& baseDir) {
  std::string text;
  if (value && !value->is_null()) text = detail::jsonText(*value);
  if (text.empty()) text = "pyxa-node.log";
  fs::path path = platform::pathFromUtf8(text);
  if (path.is_absolute()) return path;
  return baseDir / path;
}

std::uint64_t logMaxBytesFrom(const json::value* value) {
  double size = settings::numberOf(value).value_or(0);
  if (size == 0) size = static_cast<double>(LOG_DEFAULT_MAX_BYTES);
  if (size < static_cast<double>(LOG_MIN_MAX_BYTES)) size = static_cast<double>(LOG_MIN_MAX_BYTES);
  if (size > 9.0e18) size = 9.0e18;
  return static_cast<std::uint64_t>(size);
}

std::string formatLogLine(std::string_view isoTime, Logger::Level level, std::string_view message) {
  std::string line;
  line.reserve(isoTime.size() + message.size() + 12);
  line.append(isoTime).append(" [").append(levelName(level)).append("] ");
  bool inBreak = false;
  for (char c : message) {
    if (c == '\r' || c == '\n') {
      if (!inBreak) line.push_back(' ');
      inBreak = true;
    } else {
      line.push_back(c);
      inBreak = false;
    }
  }
  line.push_back('\n');
  return line;
}

std::shared_ptr<Logger> createLogger(const NodeSettings& settings, std::ostream* out, std::ostream* err) {
  fs::path file = resolveLogPath(settings.find("logFile"), settings.baseDir);
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  auto logger = std::make_shared<Logger>(file, logMaxBytesFrom(settings.find("logMaxBytes")), out, err);
  for (const char* key : {"nodeSecret", "proxy.password", "database.password", "migrationDatabase.password",
                          "localTls.pfxPassphrase"}) {
    logger->addSecret(settings.text(key));
  }
  return logger;
}

}  // namespace pyxa::node
