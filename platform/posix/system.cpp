// Environment, free space, console, digests, files, load figures and thread
// priority on POSIX.
#include "platform/platform.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pyxa::platform {

// The text comes from the error's category, so an errno value in system_category gives the
// system's message for that number.
std::string errorText(const std::error_code& ec) { return ec.message(); }

std::optional<std::string> getEnv(std::string_view name) {
  // getenv needs a NUL-terminated name, so the view is copied into a std::string first. nullopt
  // means unset, which differs from a variable set to an empty value.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// A value replaces any existing one because the overwrite flag is 1. nullopt removes the variable.
void setEnv(std::string_view name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(std::string(name).c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(std::string(name).c_str());
  }
}

std::optional<std::filesystem::path> executablePath() {
  std::error_code ec;
  // On Linux /proc/self/exe links to the running binary. Without /proc, or on any read error, the
  // result is nullopt.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

std::vector<std::string> programArguments(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip argv[0], the program name, so an argc of 0 or 1 gives an empty vector.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::uint64_t diskFreeBytes(const std::filesystem::path& path) {
  struct statvfs st{};
  // A failing statvfs and a full disk both give 0. Otherwise the count is blocks available to
  // unprivileged users times the fragment size, so 1000 blocks of 4096 gives 4,096,000 bytes.
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// When MADV_HUGEPAGE is not defined the body is compiled out and the call does nothing.
void preferHugePages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t size) {
#ifdef MADV_HUGEPAGE
  // 2u << 20 is 2 MiB, so buffers under 8 MiB are left alone.
  constexpr std::uintptr_t HUGE_PAGE = 2u << 20;
  if (size < 4 * HUGE_PAGE) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // The start rounds up and the end rounds down to 2 MiB, so only whole aligned huge pages inside
  // the buffer are advised. With a start at 1 MiB and a size of 9 MiB, from is 2 MiB, to is 10
  // MiB, and 8 MiB are advised.
  const std::uintptr_t from = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t to = (begin + size) & ~(HUGE_PAGE - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

namespace {

// Loops because write may take fewer bytes than asked, and retries after EINTR. Any other error
// drops the rest of the text without a report.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

namespace {
// Process-wide record shared by the event functions below. Every access takes the mutex, and
// messageFile is set only by registerEventSource.
struct EventRecord {
  std::mutex mutex;
  std::deque<RecordedEvent> events;  // the last 64
  std::optional<std::filesystem::path> messageFile;
};
// A function-local static is built on first use, and C++ makes that first construction
// thread-safe.
EventRecord& eventRecord() {
  static EventRecord record;
  return record;
}
}  // namespace

void reportEvent(EventType type, std::string_view text) {
  EventRecord& record = eventRecord();
  std::lock_guard lock(record.mutex);
  // Caps the deque at 64: the 65th report evicts the oldest before it is pushed.
  if (record.events.size() == 64) record.events.pop_front();
  record.events.push_back({std::string(EVENT_SOURCE), type, std::string(text)});
}

std::vector<RecordedEvent> recordedEvents() {
  EventRecord& record = eventRecord();
  std::lock_guard lock(record.mutex);
  // Copies under the lock, so the caller reads a snapshot after the lock is released.
  return {record.events.begin(), record.events.end()};
}

void clearRecordedEvents() {
  EventRecord& record = eventRecord();
  std::lock_guard lock(record.mutex);
  record.events.clear();
}

// On POSIX registering only stores the path, without checking it, and always reports success.
std::error_code registerEventSource(const std::filesystem::path& messageFile) {
  EventRecord& record = eventRecord();
  std::lock_guard lock(record.mutex);
  record.messageFile = messageFile;
  return {};
}

std::optional<std::filesystem::path> registeredEventMessageFile() {
  EventRecord& record = eventRecord();
  std::lock_guard lock(record.mutex);
  return record.messageFile;
}

// Bytes go straight to descriptors 1 and 2, not through any stdio buffer.
void writeStdout(std::string_view utf8) { writeAll(1, utf8); }
void writeStderr(std::string_view utf8) { writeAll(2, utf8); }

// Reads one byte at a time from descriptor 0. It returns at a newline, at end of input or on an
// error other than EINTR, so a closed stdin returns at once.
void waitForLine() {
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

// ---- Sha256 ----

struct Sha256::State {
  // The context is owned here. EVP_MD_CTX_free ignores null, so a failed EVP_MD_CTX_new is still
  // destroyed without harm.
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // If this throws, the already-built state_ is destroyed and frees the context.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
}
Sha256::~Sha256() = default;

// May be called any number of times with consecutive chunks before finish.
void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(state_->ctx, data, size); }

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // SHA-256 always yields 32 bytes, so length is not needed. The context is not initialised again,
  // so one object hashes one message.
  EVP_DigestFinal_ex(state_->ctx, digest.data(), &length);
  return digest;
}

// ---- MappedFile ----

struct MappedFile::State {
  void* data = nullptr;
  std::size_t size = 0;
  ~State() {
    if (data) ::munmap(data, size);
  }
};

// A moved-from object has a null state_, which bytes() treats as empty.
MappedFile::MappedFile() = default;
MappedFile::~MappedFile() = default;
MappedFile::MappedFile(MappedFile&&) noexcept = default;
MappedFile& MappedFile::operator=(MappedFile&&) noexcept = default;

MappedFile MappedFile::open(const std::filesystem::path& file, std::error_code& ec) {
  ec.clear();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ec = std::error_code(errno, std::system_category());
    return {};
  }
  // State is created even for a zero-length file. Such a file is not mapped, because mmap rejects
  // a length of 0, and bytes() then returns an empty span.
  MappedFile mapped;
  mapped.state_ = std::make_unique<State>();
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ec = std::error_code(errno, std::system_category());
    ::close(fd);
    return {};
  }
  if (st.st_size > 0) {
    // The read-only private mapping stays valid after the descriptor is closed below.
    void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
      ec = std::error_code(errno, std::system_category());
      ::close(fd);
      return {};
    }
    mapped.state_->data = data;
    mapped.state_->size = static_cast<std::size_t>(st.st_size);
  }
  ::close(fd);
  return mapped;
}

// Returns an empty span both for a default or failed object and for an empty file.
std::span<const std::byte> MappedFile::bytes() const {
  if (!state_ || !state_->data) return {};
  return {static_cast<const std::byte*>(state_->data), state_->size};
}

}  // namespace pyxa::platform

namespace pyxa::platform {

std::error_code readFile(const std::filesystem::path& file, std::string& out) {
  // out is cleared first, so after a read error it holds whatever was read up to that point.
  out.clear();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::system_category());
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A read that returns 0 is end of file, which counts as success.
    const std::error_code ec = n < 0 ? std::error_code(errno, std::system_category()) : std::error_code();
    ::close(fd);
    return ec;
  }
}

struct OutputFile::State {
  // -1 means no open file. The destructor closes only what close() has not already closed.
  int fd = -1;
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

OutputFile::OutputFile() = default;
OutputFile::~OutputFile() = default;
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;

OutputFile OutputFile::create(const std::filesystem::path& file, std::error_code& ec, bool executable) {
  ec.clear();
  // O_TRUNC empties an existing file. The mode applies only when the file is new, and the umask
  // reduces it.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, executable ? 0777 : 0666);
  if (fd < 0) {
    ec = std::error_code(errno, std::system_category());
    return {};
  }
  // The umask can only be read by setting it, so it is swapped to 0 and restored. With umask 022
  // the file ends up 0755.
  if (executable) {
    // An existing file keeps its mode on open; add the execute bits the umask allows.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0777 & ~mask);
  }
  OutputFile out;
  out.state_ = std::make_unique<State>();
  out.state_->fd = fd;
  return out;
}

std::error_code OutputFile::write(const void* data, std::size_t size) {
  // Fails on a default object and after close(). Other errors return at once, possibly after part
  // of the data was written.
  if (!state_ || state_->fd < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(state_->fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::system_category());
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code OutputFile::close() {
  if (!state_ || state_->fd < 0) return {};
  const int rc = ::close(state_->fd);
  // The descriptor is marked closed even when close fails, so the destructor never closes it
  // again. A second close() returns success.
  state_->fd = -1;
  return rc == 0 ? std::error_code() : std::error_code(errno, std::system_category());
}

std::error_code appendToFile(const std::filesystem::path& file, std::string_view data) {
  // O_APPEND puts every write at the end. O_NOFOLLOW refuses a symlink as the last component. A
  // missing file is created with mode 0600 minus the umask.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::error_code(errno, std::system_category());
  std::error_code ec;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = std::error_code(errno, std::system_category());
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ec;
}

std::optional<FileStamp> regularFileStamp(const std::filesystem::path& file) {
  struct stat st {};
  // stat follows symlinks, and anything but a regular file gives nullopt.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Packs mtime into nanoseconds: 2 s plus 5 ns gives 2,000,000,005.
  return FileStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::uint64_t>(st.st_size)};
}

// ---- Load and threads ----

std::optional<CpuTimes> cpuTimes() {
  // Only the aggregate line matches, because per-CPU lines such as "cpu0" lack the space after
  // "cpu".
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    // The aggregate line "cpu  user nice system idle iowait irq softirq ..."
    if (line.rfind("cpu ", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    double v[7] = {0, 0, 0, 0, 0, 0, 0};
    for (double& x : v) fields >> x;  // a missing value stays 0
    // Idle is the fourth field. The total adds user, nice, system, idle, irq and softirq and
    // leaves out iowait (v[4]). "100 200 300 4000 50 6 7" gives 4000 and 4613.
    return CpuTimes{v[3], v[0] + v[1] + v[2] + v[3] + v[5] + v[6]};
  }
  // Reached when /proc/stat cannot be read or has no aggregate line.
  return std::nullopt;
}

MemoryFigures memoryFigures() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0, freeKib = 0, availableKib = 0;
  bool haveAvailable = false;
  MemoryFigures m;
  // Each line reads as "Key: number kB". The loop stops at end of file or at the first line whose
  // second token is not a number.
  while (in >> key >> kib) {
    if (key == "MemTotal:") m.totalBytes = kib * 1024;
    else if (key == "MemFree:") freeKib = kib;
    else if (key == "MemAvailable:") availableKib = kib, haveAvailable = true;
    // Skips the rest of the line, such as the " kB" unit.
    in.ignore(64, '\n');
  }
  // MemAvailable, which counts reclaimable memory too, is preferred when the kernel lists it. If
  // the file cannot be read this is 0.
  m.freeBytes = (haveAvailable ? availableKib : freeKib) * 1024;
  return m;
}

void lowerThreadPriority() {
  // On Linux a nice value belongs to the thread named by its id. Ten steps
  // below the thread's own, so that a process started with a nice value
  // still gets its worker below its loop.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  // getpriority can legitimately return -1, so only a reset errno reveals failure.
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  // The new value is capped at 19, the weakest nice value: 0 gives 10 and 12 gives 19.
  if (errno != 0) return;
  ::setpriority(PRIO_PROCESS, tid, std::min(current + 10, 19));
}

}  // namespace pyxa::platform
