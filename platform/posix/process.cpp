// Child processes on POSIX: posix_spawn with the standard streams set up by
// file actions, the environment built from ours plus the appended entries.
#include "platform/platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace pyxa::platform {

struct Process::State {
  // Set once in start and never changed afterwards.
  pid_t pid = -1;
  int outputFd = -1;  // read end of the capture pipe, or -1
  std::mutex mutex;   // guards reaped, so terminate never signals a reused pid
  // reaped and exitCode change together under the mutex, so a second wait returns the stored code.
  bool reaped = false;
  int exitCode = -1;

  ~State() {
    if (outputFd >= 0) ::close(outputFd);
  }
};

namespace {

// Owns the file actions and closes the child's ends of the streams.
class SpawnSetup {
 public:
  SpawnSetup() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    // Closing the parent's copy of the pipe's write end after the spawn means the read end sees
    // end of file once the child closes its own; if the parent kept it open, wait would never
    // return.
    for (int fd : close_) ::close(fd);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  void closeLater(int fd) { close_.push_back(fd); }

 private:
  posix_spawn_file_actions_t actions_;
  std::vector<int> close_;
};

// The text before the first '='; an entry without '=' is taken whole as its name.
std::string envName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Example: with "PATH=/bin" inherited and {"PATH", "/x"} in spec.env, the result ends with
// "PATH=/x" and holds no "PATH=/bin"; names are compared with letter case.
std::vector<std::string> childEnvironment(const ProcessSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : spec.env) {
    // A name already present (or given twice) is replaced: the last one wins.
    std::erase_if(env, [&key = name](const std::string& entry) { return envName(entry) == key; });
    env.push_back(name + "=" + value);
  }
  return env;
}

// Points the child's standard output and error where `spec` asks; for a
// captured output `readEnd` becomes the pipe's end the parent reads.
std::error_code redirectOutput(const ProcessSpec& spec, SpawnSetup& setup, int& readEnd) {
  auto* actions = setup.actions();
  switch (spec.output) {
    case Output::capture:
    case Output::captureStdout: {
      int fds[2];
      // Both ends are close-on-exec, so the child keeps only the copies made by dup2 into 1 and 2,
      // and other children started meanwhile inherit neither end.
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::error_code(errno, std::system_category());
      readEnd = fds[0];
      setup.closeLater(fds[1]);
      posix_spawn_file_actions_adddup2(actions, fds[1], 1);
      if (spec.output == Output::capture) {
        posix_spawn_file_actions_adddup2(actions, fds[1], 2);
      } else {
        // captureStdout: standard error goes to the null device, and only standard output reaches
        // the pipe.
        posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
      }
      break;
    }
    case Output::discard:
      posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
      // File actions run in order, so descriptor 1 already refers to the null device when it is
      // duplicated onto 2.
      posix_spawn_file_actions_adddup2(actions, 1, 2);
      break;
    case Output::appendFile: {
      // Opened here, not in the child, so that a failure is reported as ours.
      const int fd = ::open(spec.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0) return std::error_code(errno, std::system_category());
      setup.closeLater(fd);
      posix_spawn_file_actions_adddup2(actions, fd, 1);
      posix_spawn_file_actions_adddup2(actions, fd, 2);
      break;
    }
    case Output::inherit:
      // No actions: the child keeps this process's descriptors 1 and 2.
      break;
  }
  return {};
}

// argv/envp form of `texts`: pointers into them, then a null.
std::vector<char*> nullTerminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Process::Process() = default;
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

bool Process::valid() const { return state_ != nullptr; }
std::int64_t Process::id() const { return state_ ? state_->pid : -1; }

Process Process::start(const ProcessSpec& spec, std::error_code& ec) {
  // Resolves a bare name through findOnPath; when nothing is found, `ec` is set and nothing is
  // spawned.
  const std::filesystem::path program = spec.programPath(ec);
  if (ec) return {};

  SpawnSetup setup;
  auto* actions = setup.actions();
  // Standard input is always the null device, so a child that reads it sees end of file at once.
  posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);

  int readEnd = -1;
  if ((ec = redirectOutput(spec, setup, readEnd))) return {};
  if (!spec.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(actions, spec.workingDir.c_str());
  }

  const std::string programText = program.string();
  std::vector<std::string> argText;
  // argv[0] is the resolved path, not the name given in spec.program.
  argText.push_back(programText);
  argText.insert(argText.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv = nullTerminated(argText);
  std::vector<std::string> envText = childEnvironment(spec);
  std::vector<char*> envp = nullTerminated(envText);

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno; on failure the parent's read
  // end is closed here, and the write end by SpawnSetup.
  const int rc = posix_spawn(&pid, programText.c_str(), actions, nullptr, argv.data(), envp.data());
  if (rc != 0) {
    if (readEnd >= 0) ::close(readEnd);
    ec = std::error_code(rc, std::system_category());
    return {};
  }
  Process process;
  // State exists only after a successful spawn, which is what valid() tests.
  process.state_ = std::make_unique<State>();
  process.state_->pid = pid;
  process.state_->outputFd = readEnd;
  return process;
}

int Process::wait(std::string* output) {
  // Without an output pointer the output is still read and dropped, so a child writing a lot never
  // blocks on a full pipe.
  if (!output) return wait(std::function<void(std::string_view)>());
  return wait([output](std::string_view piece) { output->append(piece); });
}

int Process::wait(const std::function<void(std::string_view)>& onOutput) {
  if (!state_) return -1;
  State& s = *state_;
  if (s.outputFd >= 0) {
    char buffer[16384];
    for (;;) {
      // Reads until read returns 0, which comes once every copy of the write end is closed; a
      // grandchild that inherited one keeps this loop waiting until it closes it too.
      const ssize_t n = ::read(s.outputFd, buffer, sizeof buffer);
      if (n > 0) {
        if (onOutput) onOutput(std::string_view(buffer, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(s.outputFd);
    s.outputFd = -1;
  }
  {
    std::lock_guard lock(s.mutex);
    if (s.reaped) return s.exitCode;
  }
  // Wait without reaping first: the zombie keeps the pid reserved until
  // reaped is set under the lock, so terminate() cannot hit another process.
  siginfo_t info{};
  // WNOWAIT waits for the end without reaping, so the pid stays reserved while the lock is taken
  // below.
  while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(s.mutex);
  // Checked again under the lock: another wait may have reaped the child meanwhile.
  if (!s.reaped) {
    int status = 0;
    while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // exit(3) gives 3, a kill by SIGKILL gives 128 + 9 = 137, and any other status gives -1.
    s.exitCode = WIFEXITED(status) ? WEXITSTATUS(status)
                 : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                       : -1;
    s.reaped = true;
  }
  return s.exitCode;
}

// The exit code is ignored here; SIGKILL decides what wait reports.
void Process::terminate(std::uint32_t) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // Sends the signal only while the child is not yet reaped, under the same lock that wait sets
  // reaped under.
  if (!state_->reaped) ::kill(state_->pid, SIGKILL);
}

std::optional<std::filesystem::path> findOnPath(std::string_view name) {
  const auto path = getEnv("PATH");
  // Only bare names are looked up: an empty name, a name containing '/', or an unset PATH gives
  // nullopt.
  if (!path || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty element is skipped, so "/bin::/usr/bin" searches /bin and then /usr/bin, and never
    // the current folder.
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / std::string(name);
      struct stat st{};
      // stat follows links, so a link to an executable regular file is found; access checks
      // execute permission for the real user.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::filesystem::path systemToolPath(std::string_view name) {
  if (const auto folder = getEnv("PYXA_TEST_TOOLS_DIR"); folder && !folder->empty()) {
    std::filesystem::path candidate = std::filesystem::path(*folder) / std::string(name);
    // The test folder is tried first; there only execute permission is checked.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // When PATH has no match, the bare name is returned, so a later start resolves it again and
  // reports no_such_file_or_directory.
  return findOnPath(name).value_or(std::filesystem::path(std::string(name)));
}

bool isAdministrator() {
  // Only the exact texts "1" and "0" override the check; any other value falls through to the
  // effective uid.
  const auto forced = getEnv("PYXA_TEST_ADMIN");
  if (forced == "1") return true;
  if (forced == "0") return false;
  return ::geteuid() == 0;
}

// Nothing to restrict on POSIX.
void restrictDllSearch() {}

}  // namespace pyxa::platform
