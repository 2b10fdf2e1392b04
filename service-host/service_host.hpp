// PyxaService: runs one component program as a Windows service. It connects
// to the service manager, starts the component with its settings file as the
// one argument inside a job that ends it with the host, appends the child's
// output line by line to the service log beside its own lines, reports the service's state and ends the child on a
// stop. It never restarts the child; the service manager's recovery does.
#pragma once

#include "service-host/service_api.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pyxa::service {

// The four values of the command line; each is "" when not given.
struct HostArgs {
  std::string service;  // --service: name under the service manager
  std::string node;     // --node: the component program
  std::string script;   // --script: its settings file, the child's one argument
  std::string log;      // --log: the service log
};

// The argument after the first argument equal to `name` (letter case
// ignored), looking at all but the last argument; "" when none matches.
std::string argValue(std::span<const std::string> args, std::string_view name);
HostArgs readArgs(std::span<const std::string> args);

// One host log line: "YYYY-MM-DD HH:MM:SS [wrapper] <message>\r\n", local time.
std::string hostLogLine(std::chrono::system_clock::time_point at, std::string_view message);
// Appends one host log line to `logPath`, creating its folders; does nothing
// without a path and drops the line silently when the file cannot be opened.
// The log rotates by size as the agent's does (platform::RotatingLog, one
// older generation); a failed rotation is said once, in the current file.
void appendLog(const std::string& logPath, std::string_view message);
// Appends `text` (a child's line) to the log at `file` in one write, with
// the same rotation.
void appendToLog(const std::filesystem::path& file, std::string_view text);

// Cuts the child's output into lines for appendToLog: each line whole with
// its line end, a line longer than MAX_LINE_BYTES in pieces of that size,
// what is left without a line end at the finish.
class ChildOutputLines {
 public:
  static constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;
  explicit ChildOutputLines(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
  void feed(std::string_view piece);
  void finish();

 private:
  std::function<void(std::string_view)> write_;
  std::string pending_;
};

// The stop signal (one-shot: set by the control handler, never cleared) and
// the one-place queue through which the waiting task hands over the child's
// end; serviceMain waits on both at once.
class HostSignals {
 public:
  enum class Event { childEnded, stopRequested };

  // Sets the stop signal; later calls change nothing.
  void requestStop();
  // Puts the child's exit code into the queue's one place without blocking;
  // false when the place is taken.
  bool offerChildEnd(std::uint32_t exitCode);
  // Waits for the stop signal or the child's end; the stop wins when both
  // are there. `exitCode` is set for childEnded.
  Event waitFirst(std::uint32_t& exitCode);
  // Waits at most `limit` for the child's end.
  bool waitChildEnd(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;                      // guarded by mutex_
  std::optional<std::uint32_t> childEnd_;  // the queue's one place; guarded by mutex_
};

// How long a stop waits for the terminated child before reporting STOPPED.
inline constexpr std::chrono::milliseconds STOP_WAIT_MS{10000};

// Connects to the service manager through `api` and runs the service until it
// stops; throws std::runtime_error with the failure's text.
void runService(const HostArgs& args, ServiceApi& api);

// The callbacks that the service manager calls (through `api`) while
// runService runs.
std::uint32_t serviceMain(std::uint32_t argc, char** argv);
std::uint32_t controlHandler(std::uint32_t control, std::uint32_t eventType, void* eventData, void* context);
// Fills the status record and reports it; the outcome is ignored.
void setStatus(StatusHandle handle, std::uint32_t state, std::uint32_t controlsAccepted, std::uint32_t exitCode,
               std::uint32_t checkPoint, std::uint32_t waitHint);

// The body of main: reads the arguments (without the program name), runs the
// service, and on failure logs the text, writes it with a line end to the
// error output and returns 1; else 0.
int hostMain(std::span<const std::string> args, ServiceApi& api);

}  // namespace pyxa::service
