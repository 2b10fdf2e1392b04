#include "pyxa-shift/password.hpp"

#include "platform/platform.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace pyxa::shift {

namespace {

// The integer at the start of `text` (blanks and one sign allowed), or -1
// when there is none or it does not fit: scrypt refuses it either way.
long long leadingInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::size_t start = i;
  unsigned long long value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (value > (std::numeric_limits<unsigned long long>::max() - 9) / 10) return -1;
    value = value * 10 + static_cast<unsigned>(text[i++] - '0');
  }
  // A negative value is refused by scrypt like a missing one.
  if (i == start || negative || value > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
    return -1;
  return static_cast<long long>(value);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits per byte; stops at the first pair that is not hexadecimal and
// drops an odd last digit.
std::vector<unsigned char> decodeHexPrefix(std::string_view text) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = hexDigit(text[i]);
    int lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

bool verifyPassword(std::string_view password, std::string_view stored) {
  if (stored.empty()) return false;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dollar = stored.find('$', start);
    parts.push_back(stored.substr(start, dollar == std::string_view::npos ? std::string_view::npos : dollar - start));
    if (dollar == std::string_view::npos) break;
    start = dollar + 1;
  }
  if (parts.size() != 6 || parts[0] != "scrypt") return false;
  long long n = leadingInteger(parts[1]);
  long long r = leadingInteger(parts[2]);
  long long p = leadingInteger(parts[3]);
  if (n < 2 || r < 1 || p < 1 || (n & (n - 1)) != 0) return false;
  if (r > std::numeric_limits<std::uint32_t>::max() || p > std::numeric_limits<std::uint32_t>::max()) return false;
  std::string_view salt = parts[4];
  std::vector<unsigned char> expected = decodeHexPrefix(parts[5]);
  if (expected.empty()) return false;
  std::vector<unsigned char> derived(expected.size());
  int ok = EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                          salt.size(), static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(r),
                          static_cast<std::uint64_t>(p), SCRYPT_MAX_MEMORY, derived.data(), derived.size());
  if (ok != 1) return false;
  bool equal = CRYPTO_memcmp(derived.data(), expected.data(), expected.size()) == 0;
  OPENSSL_cleanse(derived.data(), derived.size());
  return equal;
}

namespace {
// One derivation per core at most, leaving one core to the event loop.
unsigned workerCount(unsigned requested) {
  if (requested) return requested;
  unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? cores - 1 : 1;
}
}  // namespace

PasswordChecker::PasswordChecker(unsigned threads) : workers_(workerCount(threads)) {}

PasswordChecker::~PasswordChecker() { stop(); }

void PasswordChecker::stop() {
  workers_.stop();
  workers_.join();
}

namespace {
// Sign-ins must not starve the loop of CPU: derivations run at a lower
// priority than the thread that serves requests.
void lowerWorkerPriority() {
  static thread_local bool lowered = false;
  if (!lowered) {
    platform::lowerThreadPriority();
    lowered = true;
  }
}
}  // namespace

asio::awaitable<bool> PasswordChecker::verify(const std::string& password, const std::string& stored) {
  // The derivation runs on a worker; its result is posted back to the
  // awaiting coroutine's executor (the event loop).
  auto& workers = workers_;
  bool result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [&workers](auto handler, std::string password, std::string stored) {
        auto home = asio::get_associated_executor(handler);
        auto work = asio::make_work_guard(home);
        asio::post(workers, [handler = std::move(handler), work = std::move(work), password = std::move(password),
                             stored = std::move(stored)]() mutable {
          lowerWorkerPriority();
          bool ok = verifyPassword(password, stored);
          OPENSSL_cleanse(password.data(), password.size());
          auto executor = work.get_executor();
          asio::post(executor, [handler = std::move(handler), ok]() mutable { std::move(handler)(ok); });
        });
      },
      asio::use_awaitable, password, stored);
  co_return result;
}

}  // namespace pyxa::shift
