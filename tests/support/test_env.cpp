#include "tests/support/test_env.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace pyxa::test {
namespace fs = std::filesystem;

static fs::path fromEnv(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? fs::path(v) : fallback;
}

fs::path sourceDir() { return fromEnv("PYXA_SOURCE_DIR", fs::current_path()); }
fs::path binDir() { return fromEnv("PYXA_BIN_DIR", fs::current_path().parent_path() / "bin"); }
fs::path fixture(const std::string& name) { return sourceDir() / "tests" / "fixtures" / name; }

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "pyxa-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void writeFile(const fs::path& file, const std::string& text) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Ports are handed out below the kernel's ephemeral range, so a server that
// binds port 0 or an outgoing connection never lands on one, and each port is
// reserved with a lock file held until this process ends, so test programs
// that run side by side never get the same port.
int freePort() {
  static std::mutex mutex;
  static std::mt19937 pick{std::random_device{}()};
  const std::lock_guard<std::mutex> hold(mutex);
  int ephemeralStart = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeralStart;
  const int first = 20000;
  const int count = std::max(ephemeralStart - first, 1000);
  const fs::path locks = fs::temp_directory_path() / "pyxa-test-ports";
  std::error_code ec;
  fs::create_directories(locks, ec);
  fs::permissions(locks, fs::perms::all, ec);
  const int start = static_cast<int>(pick() % static_cast<unsigned>(count));
  for (int i = 0; i < count; ++i) {
    const int port = first + (start + i) % count;
    const int lock = open((locks / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) continue;
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
      close(lock);
      continue;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    if (bound) return port;  // `lock` stays open: the reservation lasts as long as this process
    close(lock);
  }
  throw std::runtime_error("no free port");
}

}  // namespace pyxa::test
