// A log file that rotates by size and keeps one older generation
// ("<file>.1"): the agent's log and the service host's log both go through it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace pyxa::platform {

// The size at which a log rotates unless its settings say otherwise.
inline constexpr std::uint64_t LOG_DEFAULT_MAX_BYTES = 10 * 1024 * 1024;

class RotatingLog {
 public:
  RotatingLog(std::filesystem::path file, std::uint64_t maxBytes);

  const std::filesystem::path& file() const { return file_; }
  std::uint64_t maxBytes() const { return maxBytes_; }

  struct Outcome {
    std::error_code append;        // the line did not reach the file
    std::string rotationFailure;   // the text of a failed rotation, given once per run of failures
  };

  // When the file has reached `maxBytes`, moves it to "<file>.1" (replacing
  // that one) first. A move that fails (on Windows while another program
  // holds the file without delete sharing: a viewer, an editor, a backup)
  // loses nothing: the line goes to the current file and the next line
  // tries the move again. Its text comes back with the first failure only,
  // and again only after a move has succeeded in between. The line is
  // appended in one write (appendToFile). Safe from several threads.
  Outcome append(std::string_view line);

 private:
  std::filesystem::path file_;
  std::uint64_t maxBytes_;
  std::mutex mutex_;
  bool rotationFailing_ = false;  // guarded by mutex_
};

}  // namespace pyxa::platform
