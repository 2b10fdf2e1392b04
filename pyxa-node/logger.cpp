#include "pyxa-node/logger.hpp"

#include "common/time.hpp"
#include "pyxa-node/config.hpp"
#include "pg/values.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
  return json::serialize(v);
}

std::string logNumberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return pg::numberText(v);
}

}  // namespace detail

namespace {

const char* levelName(Logger::Level level) { return level == Logger::Level::error ? "ERROR" : "INFO"; }

// Appends `line` to `file`, creating it readable and writable by its owner only.
void appendLine(const fs::path& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), file.string());
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

Logger::Logger(fs::path filePath, std::uint64_t maxBytes, std::ostream* out, std::ostream* err)
    : filePath_(std::move(filePath)),
      maxBytes_(maxBytes),
      out_(out ? out : &std::cout),
      err_(err ? err : &std::cerr) {}

void Logger::addSecret(std::string_view secret) {
  if (secret.size() < 4) return;
  for (const auto& known : secrets_)
    if (known == secret) return;
  secrets_.emplace_back(secret);
}

std::string Logger::redact(std::string text) const {
  for (const auto& secret : secrets_) {
    std::size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
      text.replace(pos, secret.size(), "***");
      pos += 3;
    }
  }
  return text;
}

void Logger::write(Level level, std::string message) {
  message = redact(std::move(message));
  std::ostream& console = level == Level::error ? *err_ : *out_;
  console << message << '\n';
  console.flush();
  const std::string line = formatLogLine(timeutil::isoUtcNow(), level, message);
  try {
    rotateIfNeeded(filePath_, maxBytes_);
    appendLine(filePath_, line);
  } catch (const std::exception& e) {
    try {
      *err_ << "Pyxa Node: не удалось записать локальный журнал — " << redact(e.what()) << '\n';
      err_->flush();
    } catch (...) {
    }
  }
}

fs::path resolveLogPath(const json::value* value, const fs::path& baseDir) {
  std::string text;
  if (value && !value->is_null()) text = detail::jsonText(*value);
  if (text.empty()) text = "pyxa-node.log";
  fs::path path(text);
  if (path.is_absolute()) return path;
  return baseDir / path;
}

std::uint64_t logMaxBytesFrom(const json::value* value) {
  double size = 0;
  if (value) {
    if (value->is_int64()) size = static_cast<double>(value->get_int64());
    else if (value->is_uint64()) size = static_cast<double>(value->get_uint64());
    else if (value->is_double()) size = value->get_double();
    else if (value->is_string()) {
      // A numeric text counts as its number, as a number conversion would read it.
      const std::string text(value->get_string());
      char* end = nullptr;
      double parsed = std::strtod(text.c_str(), &end);
      if (end && end != text.c_str() && *end == '\0') size = parsed;
    }
  }
  if (std::isnan(size) || size == 0) size = static_cast<double>(LOG_DEFAULT_MAX_BYTES);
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

void rotateIfNeeded(const fs::path& file, std::uint64_t maxBytes) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return;  // no file yet: nothing to rotate
  if (size < maxBytes) return;
  fs::path older = file;
  older += ".1";
  fs::remove(older, ec);  // a failure here shows in the rename below
  fs::rename(file, older);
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
