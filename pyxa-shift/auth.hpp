// Sign-in against shift_users, in-memory sessions, and the per-address lock
// that doubles with every failure beyond the limit.
#pragma once

#include "pyxa-shift/password.hpp"
#include "pyxa-shift/config.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pyxa::shift {

inline constexpr std::int64_t SESSION_TTL_MS = 12LL * 3600 * 1000;

struct Session {
  std::string userId;  // shift_users.id in its text form
  std::string login;   // as stored
  std::vector<std::string> actions;
  boost::json::value actionsJson;  // the stored list, as given back at sign-in
  std::int64_t expiresAt = 0;      // ms since epoch
};

struct LoginResult {
  bool ok = false;
  std::string token;
  boost::json::value actions;
  std::string message;
  std::optional<std::int64_t> retryAfterSeconds;
  // The reply body: {"success", "token", "actions"} or {"ok", "message"[, "retryAfterSeconds"]}.
  boost::json::object failureBody() const;
};

struct Attempt {
  std::int64_t count = 0;
  std::optional<std::int64_t> blockedUntil;  // ms since epoch
};

// The longest an address stays locked: an outage is no time to keep a
// shared workstation out for days.
inline constexpr std::int64_t MAX_LOCK_MS = 3600LL * 1000;

// lockBaseSeconds × 2^(count − maxFailed) seconds in ms, at most MAX_LOCK_MS;
// computed without ever overflowing.
std::int64_t lockDurationMs(std::int64_t count, std::int64_t maxFailed, std::int64_t baseSeconds);

class ShiftAuth {
 public:
  using Clock = std::function<std::int64_t()>;  // ms since epoch

  ShiftAuth(std::shared_ptr<pg::Pool> pool, LockPolicy lock, LogFn logError, PasswordChecker& checker,
            Clock clock = {});

  // Throws pg::Error only when the user lookup fails.
  // Coroutine arguments are references: the caller keeps them alive.
  boost::asio::awaitable<LoginResult> login(const std::string& ip, const std::optional<boost::json::value>& loginName,
                                            const std::optional<boost::json::value>& plainPassword);
  // The live session of `token`, or nullptr. An expired record is removed.
  const Session* checkSession(const std::string& token);
  void logout(const std::string& token);

  std::size_t sessionCount() const { return sessions_.size(); }

 private:
  void countFailure(const std::string& ip);
  boost::asio::awaitable<void> writeAudit(const std::optional<boost::json::value>& loginName, const std::string& reason,
                                          const std::string& ip);

  std::shared_ptr<pg::Pool> pool_;
  const LockPolicy lock_;
  LogFn logError_;
  PasswordChecker& checker_;
  Clock clock_;
  // Both maps are touched only on the event loop, between waits.
  std::unordered_map<std::string, Session> sessions_;  // token -> session
  std::unordered_map<std::string, Attempt> attempts_;  // client address -> attempt record
};

}  // namespace pyxa::shift
