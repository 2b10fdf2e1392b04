// A built program run by an end-to-end test: standard input from a pipe the
// test writes to, standard output and error into files the test polls, and
// its exit status. Killed when the object goes.
#pragma once

#include "tests/support/test_env.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pyxa::test {

class Program {
 public:
  // Runs `argv` (argv[0] a path) with `env` added to the environment; its
  // output goes to <dir>/<name>.out and <dir>/<name>.err, or its standard
  // output to `stdoutFd` when one is given (the caller keeps its own copy).
  Program(const std::vector<std::string>& argv, const std::filesystem::path& dir, const std::string& name,
          const std::vector<std::pair<std::string, std::string>>& env = {}, int stdoutFd = -1)
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    int in[2];
    if (pipe(in) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      dup2(in[0], 0);
      int o = stdoutFd >= 0 ? stdoutFd : open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o >= 0) dup2(o, 1);
      if (e >= 0) dup2(e, 2);
      close(in[0]);
      close(in[1]);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    in_ = in[1];
  }
  ~Program() {
    if (in_ >= 0) close(in_);
    if (running()) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Writes one line to the program's standard input.
  void send(const std::string& line) {
    std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("cannot write to the program");
  }
  std::string out() const { return readOr(out_); }
  std::string err() const { return readOr(err_); }

  // Polls until `done(out, err)` holds; false after `timeout`.
  bool waitFor(const std::function<bool(const std::string&, const std::string&)>& done,
               std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (done(out(), err())) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // Polls until standard output (or error) holds `text` at least `times` times.
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout, int times = 1) const {
    return waitFor([&](const std::string& o, const std::string&) { return count(o, text) >= times; }, timeout);
  }
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout, int times = 1) const {
    return waitFor([&](const std::string&, const std::string& e) { return count(e, text) >= times; }, timeout);
  }

  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  bool running() {
    if (status_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      return false;
    }
    return true;
  }
  // The exit code once the program has ended (-signal when a signal ended
  // it), or nullopt when it still runs after `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (running()) {
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    return -WTERMSIG(*status_);
  }

  static int count(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (std::size_t pos = 0; (pos = haystack.find(needle, pos)) != std::string::npos; pos += needle.size()) ++n;
    return n;
  }

 private:
  static std::string readOr(const std::filesystem::path& file) {
    try {
      return readFile(file);
    } catch (const std::exception&) {
      return {};
    }
  }
  std::filesystem::path out_, err_;
  int in_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace pyxa::test
