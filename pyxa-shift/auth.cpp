/*
 * Signs shift users in against the shift_users table and keeps sessions and per-address failure
 * records in two in-memory maps. login first refuses an address whose lock is still running. It
 * then looks the login up without regard to case and checks the active flag, the shift_actions
 * list and the password. Any refusal is counted through countFailure and written through
 * writeAudit. A success clears the address's record and stores a new session under a random token,
 * which checkSession finds until SESSION_TTL_MS passes and logout removes; lockDurationMs gives
 * the doubling lock length that countFailure sets.
 */
#include "pyxa-shift/auth.hpp"

#include "common/random.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "pg/values.hpp"
#include "pyxa-shift/queue.hpp"

#include <boost/json/parse.hpp>

#include <limits>

namespace json = boost::json;

namespace pyxa::shift {

namespace {

// Only row 0 of the result is read, so the column order here fixes the indexes 0 to 4 that login
// uses.
constexpr const char* kLookup =
    "SELECT id, login, password_hash, is_active, shift_actions FROM shift_users WHERE lower(login) = lower($1)";
// The action and success columns are fixed in the statement, so only the login text, the reason
// JSON and the address are bound.
constexpr const char* kAudit =
    "INSERT INTO audit_log (user_email, action, details, ip, success) VALUES ($1, 'shift.login_failed', $2, $3, false)";
// Every refusal reason gets this same message, so the reply never shows whether the login or the
// password was wrong.
constexpr const char* kBadLogin = "Неверный логин или пароль";

// A column's value as JSON, converted by the API's value table.
json::value cell(const pg::Result& r, int row, int column) {
  // SQL NULL becomes JSON null before any conversion is tried.
  if (r.isNull(row, column)) return nullptr;
  std::string text;
  pg::appendValue(text, r.type(column), r.value(row, column));
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  // When the converted text does not parse, the raw column text is kept as a JSON string instead,
  // so an odd value never aborts the sign-in.
  return ec ? json::value(json::string(r.value(row, column))) : v;
}

}  // namespace

// Example: count 7, maxFailed 5, base 30 gives exponent 2, so 30000 doubled twice is 120000 ms; a
// count at or below maxFailed gives exponent 0 and the base alone.
std::int64_t lockDurationMs(std::int64_t count, std::int64_t maxFailed, std::int64_t baseSeconds) {
  // With a zero or negative base the lock ends the moment it is set, so the lock check in login
  // never refuses.
  if (baseSeconds <= 0) return 0;
  const std::int64_t exponent = count > maxFailed ? count - maxFailed : 0;
  // base × 1000 × 2^exponent, stopped at the cap before any step could overflow.
  if (baseSeconds >= MAX_LOCK_MS / 1000) return MAX_LOCK_MS;
  std::int64_t value = baseSeconds * 1000;
  // The loop stops once the cap is reached, so at most twelve doublings run however large the
  // exponent is.
  for (std::int64_t k = 0; k < exponent && value < MAX_LOCK_MS; ++k) value *= 2;
  return value < MAX_LOCK_MS ? value : MAX_LOCK_MS;
}

json::object LoginResult::failureBody() const {
  json::object body;
  body["ok"] = false;
  body["message"] = message;
  if (retryAfterSeconds) body["retryAfterSeconds"] = *retryAfterSeconds;
  return body;
}

ShiftAuth::ShiftAuth(std::shared_ptr<pg::Pool> pool, LockPolicy lock, LogFn logError, PasswordChecker& checker,
                     Clock clock)
    : pool_(std::move(pool)),
      lock_(lock),
      logError_(std::move(logError)),
      checker_(checker),
      clock_(clock ? std::move(clock) : Clock([] { return timeutil::nowMs(); })) {}

boost::asio::awaitable<LoginResult> ShiftAuth::login(const std::string& ip,
                                                     const std::optional<json::value>& loginName,
                                                     const std::optional<json::value>& plainPassword) {
  // 1. Lock check: refused without counting, looking up or logging.
  if (auto it = attempts_.find(ip); it != attempts_.end() && it->second.blockedUntil) {
    std::int64_t now = clock_();
    std::int64_t until = *it->second.blockedUntil;
    if (until > now) {
      // ceil((until - now) / 1000) without overflow
      std::int64_t diff = until - now;
      // Example: 1500 ms left gives 1 + 1 = 2 s, and exactly 2000 ms gives 2 s.
      std::int64_t wait = diff / 1000 + (diff % 1000 != 0);
      LoginResult locked;
      locked.message = "Слишком много попыток. Повторите через " + std::to_string(wait) + " с.";
      locked.retryAfterSeconds = wait;
      co_return locked;
    }
  }

  // 2. Lookup; a failure here propagates (answered 500, nothing counted).
  std::string wanted = loginName && !loginName->is_null() ? std::string(utf8::trimSpace(textForm(*loginName))) : std::string();
  const pg::Params lookupParams{wanted};
  const std::string lookup = kLookup;
  pg::Result rows = co_await pool_->query(lookup, lookupParams);

  // 3.-4. Refusals and the password check.
  std::string reason;
  Session session;
  json::value actionsJson;
  if (rows.rows() == 0) {
    reason = "unknown_login";
  } else {
    // A NULL is_active counts as inactive; only the boolean text "t" means active.
    bool active = !rows.isNull(0, 3) && rows.value(0, 3) == "t";
    // Actions are read before the refusal checks; string elements are kept as they are and other
    // values go through textForm.
    actionsJson = cell(rows, 0, 4);
    if (actionsJson.is_array()) {
      for (const auto& a : actionsJson.get_array())
        session.actions.push_back(a.is_string() ? std::string(a.get_string()) : textForm(a));
    }
    if (!active) {
      reason = "inactive";
    } else if (!actionsJson.is_array() || actionsJson.get_array().empty()) {
      reason = "no_shift_rights";
    } else {
      // A password that is absent or not a JSON string never reaches the checker and counts as
      // wrong; a NULL stored hash is checked as an empty text.
      bool good = false;
      if (plainPassword && plainPassword->is_string()) {
        const std::string stored = rows.isNull(0, 2) ? std::string() : std::string(rows.value(0, 2));
        const std::string password(plainPassword->get_string());
        good = co_await checker_.verify(password, stored);
      }
      if (!good) reason = "bad_password";
    }
  }

  if (!reason.empty()) {
    // The count is raised before the audit write is awaited, so the record is current even while
    // that write is pending.
    countFailure(ip);
    co_await writeAudit(loginName, reason, ip);
    LoginResult refused;
    refused.message = kBadLogin;
    co_return refused;
  }

  // 6. Success.
  attempts_.erase(ip);
  session.userId = std::string(rows.value(0, 0));
  session.login = std::string(rows.value(0, 1));
  session.actionsJson = actionsJson;
  // 12 hours from now by the injected clock.
  session.expiresAt = clock_() + SESSION_TTL_MS;
  std::string token = random::randomToken(32);
  sessions_[token] = std::move(session);
  LoginResult ok;
  ok.ok = true;
  ok.token = std::move(token);
  ok.actions = std::move(actionsJson);
  co_return ok;
}

void ShiftAuth::countFailure(const std::string& ip) {
  Attempt& a = attempts_[ip];
  // The count stops at the int64 maximum instead of wrapping.
  if (a.count < std::numeric_limits<std::int64_t>::max()) ++a.count;
  const std::int64_t maxFailed = lock_.maxFailedAttempts;
  const std::int64_t base = lock_.lockBaseSeconds;
  // Example with maxFailed 5 and base 30: failures 1 to 4 only count, the 5th locks for 30 s, the
  // 6th for 60 s and the 7th for 120 s, up to one hour.
  if (a.count >= maxFailed) {
    std::int64_t now = clock_();
    a.blockedUntil = now + lockDurationMs(a.count, maxFailed, base);
  }
}

boost::asio::awaitable<void> ShiftAuth::writeAudit(const std::optional<json::value>& loginName,
                                                   const std::string& reason, const std::string& ip) {
  // A missing, null or empty login is written as SQL NULL in user_email.
  std::optional<std::string> email;
  if (loginName && !loginName->is_null()) {
    std::string text = textForm(*loginName);
    if (!text.empty()) email = std::move(text);
  }
  // The reason is one of the fixed words set in login, so plain concatenation gives valid JSON.
  std::string details = "{\"reason\":\"" + reason + "\"}";
  try {
    const pg::Params params{email, details, ip};
    const std::string sql = kAudit;
    co_await pool_->query(sql, params);
  } catch (const pg::Error& e) {
    if (logError_) logError_("Pyxa Shift: не удалось записать в журнал предприятия — " + e.logText());
  }
}

const Session* ShiftAuth::checkSession(const std::string& token) {
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  // A session is still live at exactly expiresAt; only later times remove it.
  if (it->second.expiresAt < clock_()) {
    sessions_.erase(it);
    return nullptr;
  }
  return &it->second;
}

// Unknown tokens are ignored.
void ShiftAuth::logout(const std::string& token) { sessions_.erase(token); }

}  // namespace pyxa::shift
