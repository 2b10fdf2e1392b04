/*
 * Time-stamps and masks each line of a run's log. Lines written before open() wait in memory;
 * open() then rotates the earlier runs' files and flushes the kept lines into the new file.
 * Secrets registered through mask() are replaced both in kept lines and in lines written directly.
 */
#include "installer/install_log.hpp"

#include "common/utf8.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <cstdio>

namespace pyxa::installer {

namespace fs = std::filesystem;

std::string logTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto day = floor<days>(when);
  const year_month_day date(day);
  // The time of day is the distance from midnight UTC, cut to milliseconds so that the subseconds
  // print as three digits.
  const hh_mm_ss time(floor<milliseconds>(when - day));
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

fs::path installLogFile(const fs::path& logsFolder, std::size_t age) {
  if (age == 0) return logsFolder / kInstallLogName;
  return logsFolder / ("pyxa-installer." + std::to_string(age) + ".log");
}

std::string InstallLog::masked(std::string text) const {
  for (const auto& secret : secrets_) {
    // The search resumes just past the "***" it wrote, so adjacent matches are all caught: masking
    // "ab" in "xabab" gives "x***ab", then "x******".
    for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += 3) text.replace(at, secret.size(), "***");
  }
  return text;
}

void InstallLog::mask(const std::string& secret) {
  // An empty secret is never stored, and a repeated one is stored once.
  if (secret.empty() || std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.push_back(secret);
}

void InstallLog::line(std::string_view text) {
  std::string entry = logTimestamp(std::chrono::system_clock::now()) + " " + masked(utf8::text(text)) + "\n";
  if (file_.empty()) {
    // Past kPendingLines, further early lines are dropped, which bounds memory while the logs
    // folder is still unknown.
    if (pending_.size() < kPendingLines) pending_.push_back(std::move(entry));
    return;
  }
  (void)platform::appendToFile(file_, entry);
}

Error InstallLog::open(const fs::path& logsFolder) {
  std::error_code ec;
  // The oldest file is removed first so that the next one can be renamed into its place; the loop
  // then shifts from the oldest down (.3 to .4, … the current log to .1). Errors stay in ec and
  // are ignored.
  fs::remove(installLogFile(logsFolder, kInstallLogRuns - 1), ec);
  for (std::size_t age = kInstallLogRuns - 1; age > 0; --age) {
    const fs::path from = installLogFile(logsFolder, age - 1);
    if (fs::exists(fs::symlink_status(from, ec))) fs::rename(from, installLogFile(logsFolder, age), ec);
  }
  file_ = installLogFile(logsFolder, 0);
  std::string kept;
  // Kept lines are masked again, so secrets registered after those lines were written are hidden
  // too.
  for (auto& entry : pending_) kept += masked(std::move(entry));
  pending_.clear();
  if (auto error = platform::appendToFile(file_, kept)) {
    const std::string path = platform::pathToUtf8(file_);
    // Clearing file_ sends later lines back to the pending buffer until it fills.
    file_.clear();
    return fileError("write", path, error);
  }
  return std::nullopt;
}

}  // namespace pyxa::installer
