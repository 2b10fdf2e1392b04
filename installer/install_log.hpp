// The log of an installer run: every console line with a time stamp, each
// stage's duration, and each child process's command line and exit code, in
// <logs folder>\pyxa-installer.log. The files of the last five runs are
// kept (pyxa-installer.log, then .1.log to .4.log, the oldest last).
#pragma once

#include "installer/error.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pyxa::installer {

inline constexpr const char* kInstallLogName = "pyxa-installer.log";
inline constexpr std::size_t kInstallLogRuns = 5;

// "2026-12-18 05:14:18.042Z": UTC, to the millisecond.
std::string logTimestamp(std::chrono::system_clock::time_point when);

// The file of the run `age` runs back (0: this one).
std::filesystem::path installLogFile(const std::filesystem::path& logsFolder, std::size_t age);

class InstallLog {
 public:
  // One line with its time stamp. Lines written before open() are kept
  // (at most kPendingLines) and written when it succeeds; a line that
  // cannot be written is dropped: the log never stops the run.
  void line(std::string_view text);
  // Moves the earlier runs' files one place back (the oldest is dropped),
  // then starts this run's file with the lines kept so far.
  Error open(const std::filesystem::path& logsFolder);
  // Text that never reaches the log: each occurrence becomes "***".
  void mask(const std::string& secret);

  static constexpr std::size_t kPendingLines = 1000;

 private:
  std::string masked(std::string text) const;

  std::filesystem::path file_;
  std::vector<std::string> pending_;
  std::vector<std::string> secrets_;
};

}  // namespace pyxa::installer
