#include "service-host/service_host.hpp"

#include "platform/platform.hpp"
#include "platform/rotating_log.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pyxa::service {
namespace fs = std::filesystem;

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// What serviceMain and controlHandler share with runService. The service
// manager calls both without a context of ours, so it is one per process.
struct Host {
  HostArgs args;
  ServiceApi* api = nullptr;
  std::shared_ptr<HostSignals> signals;
};
std::atomic<Host*> g_host{nullptr};  // set by runService for its duration

std::string childEndText(std::uint32_t exitCode) {
  return exitCode == 0 ? "<nil>" : "exit status " + std::to_string(exitCode);
}

}  // namespace

std::string argValue(std::span<const std::string> args, std::string_view name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (equalsIgnoringCase(args[i], name)) return args[i + 1];
  return {};
}

HostArgs readArgs(std::span<const std::string> args) {
  return {argValue(args, "--service"), argValue(args, "--node"), argValue(args, "--script"),
          argValue(args, "--log")};
}

std::string hostLogLine(std::chrono::system_clock::time_point at, std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = stamp;
  line += " [wrapper] ";
  line += message;
  line += "\r\n";
  return line;
}

namespace {

// The log of this process, kept while its path stays the same, so that a
// failed rotation is said once and not at every line.
std::shared_ptr<platform::RotatingLog> rotatingLog(const fs::path& file) {
  static std::mutex mutex;
  static std::shared_ptr<platform::RotatingLog> current;
  std::lock_guard lock(mutex);
  if (!current || current->file() != file)
    current = std::make_shared<platform::RotatingLog>(file, platform::LOG_DEFAULT_MAX_BYTES);
  return current;
}

}  // namespace

void appendToLog(const fs::path& file, std::string_view text) {
  const std::shared_ptr<platform::RotatingLog> log = rotatingLog(file);
  const platform::RotatingLog::Outcome outcome = log->append(text);
  // Said in the current file, where the lines go on.
  if (!outcome.rotationFailure.empty())
    (void)log->append(hostLogLine(std::chrono::system_clock::now(), "log rotation failed: " + outcome.rotationFailure));
}

void appendLog(const std::string& logPath, std::string_view message) {
  if (logPath.empty()) return;
  const fs::path file = platform::pathFromUtf8(logPath);
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  // One write, through no link at the log's path.
  appendToLog(file, hostLogLine(std::chrono::system_clock::now(), message));
}

void ChildOutputLines::feed(std::string_view piece) {
  while (!piece.empty()) {
    const std::size_t end = piece.find('\n');
    const std::size_t take =
        std::min(end == std::string_view::npos ? piece.size() : end + 1, MAX_LINE_BYTES - pending_.size());
    pending_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (pending_.back() == '\n' || pending_.size() >= MAX_LINE_BYTES) {
      write_(pending_);
      pending_.clear();
    }
  }
}

void ChildOutputLines::finish() {
  if (!pending_.empty()) write_(pending_);
  pending_.clear();
}

void HostSignals::requestStop() {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    stop_ = true;
  }
  changed_.notify_all();
}

bool HostSignals::offerChildEnd(std::uint32_t exitCode) {
  {
    std::lock_guard lock(mutex_);
    if (childEnd_) return false;
    childEnd_ = exitCode;
  }
  changed_.notify_all();
  return true;
}

HostSignals::Event HostSignals::waitFirst(std::uint32_t& exitCode) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stop_ || childEnd_.has_value(); });
  if (stop_) return Event::stopRequested;
  exitCode = *childEnd_;
  return Event::childEnded;
}

bool HostSignals::waitChildEnd(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return childEnd_.has_value(); });
}

void setStatus(StatusHandle handle, std::uint32_t state, std::uint32_t controlsAccepted, std::uint32_t exitCode,
               std::uint32_t checkPoint, std::uint32_t waitHint) {
  ServiceStatus status;
  status.serviceType = win32::ownProcess;
  status.currentState = state;
  status.controlsAccepted = controlsAccepted;
  status.win32ExitCode = exitCode;
  status.serviceSpecificExitCode = 0;
  status.checkPoint = checkPoint;
  status.waitHint = waitHint;
  if (Host* host = g_host.load()) host->api->setStatus(handle, status);
}

std::uint32_t controlHandler(std::uint32_t control, std::uint32_t, void*, void*) {
  Host* host = g_host.load();
  if ((control == win32::controlStop || control == win32::controlShutdown) && host) host->signals->requestStop();
  return win32::noError;
}

std::uint32_t serviceMain(std::uint32_t, char**) {
  Host* host = g_host.load();
  if (!host) return 0;
  const HostArgs& args = host->args;
  ServiceApi& api = *host->api;
  const std::shared_ptr<HostSignals> signals = host->signals;

  std::uint32_t error = 0;
  StatusHandle handle = api.registerHandler(args.service, controlHandler, nullptr, error);
  if (!handle) {
    appendLog(args.log, "RegisterServiceCtrlHandlerEx failed: " + api.errorText(error));
    return 0;
  }
  setStatus(handle, win32::startPending, 0, 0, 1, 10000);

  if (args.node.empty() || args.script.empty()) {
    appendLog(args.log, "missing --node or --script");
    platform::reportEvent(platform::EventType::error, args.service + ": missing --node or --script");
    setStatus(handle, win32::stopped, 0, 2, 0, 0);
    return 0;
  }

  // A log that cannot be opened for appending (a link at its path among the
  // reasons) stops the service before any child is started.
  const fs::path logFile = platform::pathFromUtf8(args.log);
  bool logOpens = false;
  if (!args.log.empty()) {
    std::error_code ec;
    if (logFile.has_parent_path()) fs::create_directories(logFile.parent_path(), ec);
    logOpens = !platform::appendToFile(logFile, "");
  }
  if (!logOpens) {
    platform::reportEvent(platform::EventType::error, args.service + ": the log " + args.log + " does not open");
    setStatus(handle, win32::stopped, 0, 3, 0, 0);
    return 0;
  }

  // The child's two streams come through one pipe; each of its lines is
  // appended whole, through the same rotation as ours. The child runs in a
  // job that ends it with this process, however this process ends. It runs
  // from its start on: its first lines may come before our started line.
  platform::ProcessSpec spec;
  spec.program = platform::pathFromUtf8(args.node);
  spec.args = {args.script};
  spec.workingDir = platform::pathFromUtf8(args.script).parent_path();
  spec.output = platform::Output::capture;
  spec.noWindow = true;
  spec.endWithParent = true;
  std::error_code startError;
  auto child = std::make_shared<platform::Process>(platform::Process::start(spec, startError));
  if (startError || !child->valid()) {
    if (!startError) startError = std::make_error_code(std::errc::no_such_file_or_directory);
    appendLog(args.log, "node start failed: " + platform::errorText(startError));
    platform::reportEvent(platform::EventType::error,
                          args.service + ": " + args.node + " did not start: " + platform::errorText(startError));
    setStatus(handle, win32::stopped, 0, 4, 0, 0);
    return 0;
  }
  appendLog(args.log, "service started; child pid=" + std::to_string(child->id()));
  setStatus(handle, win32::running, win32::acceptStop | win32::acceptShutdown, 0, 0, 0);

  // The waiting task owns shares of the child and the signals, so it may
  // outlive this function when a stop gives up waiting for it.
  std::thread waiter([child, signals, logFile] {
    ChildOutputLines lines([&logFile](std::string_view line) { appendToLog(logFile, line); });
    const int code = child->wait([&lines](std::string_view piece) { lines.feed(piece); });
    lines.finish();
    signals->offerChildEnd(static_cast<std::uint32_t>(code));
  });

  std::uint32_t exitCode = 0;
  if (signals->waitFirst(exitCode) == HostSignals::Event::childEnded) {
    waiter.join();
    appendLog(args.log, "child exited: " + childEndText(exitCode));
    // An end that nobody asked for: the service stops without a stop request.
    platform::reportEvent(exitCode == 0 ? platform::EventType::warning : platform::EventType::error,
                          args.service + ": " + args.node + " ended unexpectedly: " + childEndText(exitCode) +
                              "; see " + args.log);
    setStatus(handle, win32::stopped, 0, exitCode == 0 ? 0 : 1, 0, 0);
  } else {
    setStatus(handle, win32::stopPending, 0, 0, 1, 10000);
    appendLog(args.log, "stop requested");
    child->terminate(1);
    if (signals->waitChildEnd(STOP_WAIT_MS))
      waiter.join();
    else
      waiter.detach();
    setStatus(handle, win32::stopped, 0, 0, 0, 0);
  }
  return 0;
}

void runService(const HostArgs& args, ServiceApi& api) {
  if (args.service.empty()) throw std::runtime_error("service name is empty");
  Host host{args, &api, std::make_shared<HostSignals>()};
  g_host = &host;
  const std::uint32_t error = api.startDispatcher(args.service, serviceMain);
  g_host = nullptr;
  if (error == 0) return;
  if (error == win32::failedServiceControllerConnect)
    throw std::runtime_error("PyxaService.exe должен запускаться диспетчером служб Windows");
  throw std::runtime_error("StartServiceCtrlDispatcherW: " + api.errorText(error));
}

int hostMain(std::span<const std::string> argv, ServiceApi& api) {
  const HostArgs args = readArgs(argv);
  try {
    runService(args, api);
    return 0;
  } catch (const std::exception& e) {
    appendLog(args.log, e.what());
    platform::writeStderr(std::string(e.what()) + "\n");
    return 1;
  }
}

}  // namespace pyxa::service
