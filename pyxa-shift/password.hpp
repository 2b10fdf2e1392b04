// The password check against the stored scrypt form
// "scrypt$N$r$p$salt$hexkey", and the worker threads that run it off the loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <string>
#include <string_view>

namespace pyxa::shift {

// Most working memory one derivation may take (32 MiB).
inline constexpr unsigned long long SCRYPT_MAX_MEMORY = 32ull * 1024 * 1024;

// True only when `password` derives, with the parameters and salt of
// `stored`, the key that `stored` holds. Never throws: a malformed stored
// form or parameters that scrypt refuses give false.
bool verifyPassword(std::string_view password, std::string_view stored);

// Runs verifyPassword on worker threads, at most one derivation per core at
// once (one core is left to the event loop), and resumes the awaiting
// coroutine on its own executor.
class PasswordChecker {
 public:
  explicit PasswordChecker(unsigned threads = 0);  // 0: cores - 1, at least 1
  ~PasswordChecker();
  PasswordChecker(const PasswordChecker&) = delete;
  PasswordChecker& operator=(const PasswordChecker&) = delete;

  boost::asio::awaitable<bool> verify(const std::string& password, const std::string& stored);
  // Waits for running derivations and ends the threads.
  void stop();

 private:
  boost::asio::thread_pool workers_;
};

}  // namespace pyxa::shift
